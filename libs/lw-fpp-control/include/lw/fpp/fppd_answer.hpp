#pragma once
// Whether fppd's status answered the last read, and when it did not, which
// part of FPP stayed silent, as far as the failure tells. (Whether fppd has
// answered at all since the run began is the set-once flag of
// player_status.hpp, FppdAnsweredFlag.)
//
// FPP serves its API from its web server (Apache), which hands every path
// under /api/fppd/ on to fppd's own port as a reverse proxy. A read of
// fppd's status through the API therefore fails in one of three ways:
//  - no connection, or one dropped without an answer: FPP's web server does
//    not answer (fppd may well be playing on);
//  - an answer that is not fppd's status: the web server answers and fppd
//    does not (the proxy answers 503 while fppd's port is closed, 502 when
//    fppd breaks off), or fppd answers something unreadable; FPP releases
//    whose web server answered the status itself said "fppd": "Not Running";
//  - no answer within the read's time-out: either one, since the web server
//    waits for a stuck fppd far longer (its proxy time-out is 20 minutes)
//    than any read of ours.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "lw/fpp/client.hpp"
#include "lw/wire/value.hpp"

namespace lw::fpp {

enum class FppdAnswer : std::uint8_t {
  unknown,            // no read yet
  answered,           // fppd's status came
  web_server_silent,  // FPP's web server gave no answer
  fppd_silent,        // the web server answered; fppd's status did not come
  no_answer_in_time,  // the read timed out: either of the two
};

// Whether FPP's web server answered the read: fppd's status came, or the web
// server answered for a silent fppd.
constexpr bool web_server_answered(FppdAnswer answer) {
  return answer == FppdAnswer::answered || answer == FppdAnswer::fppd_silent;
}

// The last read's answer: stored by the reader, loaded by whoever shows it,
// from any thread.
using FppdAnswerCell = std::shared_ptr<std::atomic<FppdAnswer>>;
// A cell holding unknown.
FppdAnswerCell new_fppd_answer_cell();

// Which part of FPP did not answer a read that failed with `error`: a
// request that got no answer (refused, reset, TLS) is the web server's; a
// time-out (or a read cancelled while waiting) is no_answer_in_time; any
// answer that came but is no status (a status code outside 200..299, an
// unreadable or oversized body) is fppd's.
FppdAnswer fppd_answer_of(const FppError& error);

// The text of the status object's "fppd" member when it names fppd as
// anything but "running" (what fppd itself always says); nullptr otherwise.
const std::string* fppd_not_running_text(const wire::Value& status);

}  // namespace lw::fpp
