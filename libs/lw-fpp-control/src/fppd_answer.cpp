/*
 * Sorts a failed request by who stayed silent: the web server, fppd behind it, or nobody within
 * the time allowed.
 */
#include "lw/fpp/fppd_answer.hpp"

#include "lw/fpp/records.hpp"

namespace lw::fpp {

FppdAnswerCell new_fppd_answer_cell() { return std::make_shared<std::atomic<FppdAnswer>>(FppdAnswer::unknown); }

FppdAnswer fppd_answer_of(const FppError& error) {
  const FppRequestError* request = error.request();
  // An error that carries no request failure is put down to fppd.
  if (request == nullptr) return FppdAnswer::fppd_silent;
  switch (request->error.kind) {
    case net::HttpErrorKind::invalid_request:
    case net::HttpErrorKind::connect:
    case net::HttpErrorKind::tls:
    case net::HttpErrorKind::transport:
      return FppdAnswer::web_server_silent;
    case net::HttpErrorKind::timeout:
    case net::HttpErrorKind::cancelled:
      return FppdAnswer::no_answer_in_time;
    // These kinds do not show an unreachable web server, so the blame moves on to fppd.
    case net::HttpErrorKind::too_many_redirects:
    case net::HttpErrorKind::body_too_large:
    case net::HttpErrorKind::body_source_failed:
    case net::HttpErrorKind::aborted_by_sink:
      return FppdAnswer::fppd_silent;
  }
  return FppdAnswer::web_server_silent;
}

const std::string* fppd_not_running_text(const wire::Value& status) {
  const std::string* fppd = string_member(status, "fppd");
  // The pointer leads into `status` and lives no longer than it. Null covers both "running" and an
  // absent field.
  return fppd != nullptr && *fppd != "running" ? fppd : nullptr;
}

}  // namespace lw::fpp
