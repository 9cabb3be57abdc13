// The live services of the idle benchmark (idle_cost.py), one per measured
// program, on loopback: the fake link service, which exchanges any device
// token for a session and keeps the session open, answering the link's
// pings, with nothing to say; and a fake clock sync endpoint, which answers
// every probe from the wall clock, so that a program given it in its cached
// client-configuration envelope locks its clock and then monitors it, as a
// linked box does all night.
//
//   lw_idle_service
//
// Prints "service <authority url>" (the base a device token is exchanged
// at) and "sync <ws url>" (the sync endpoint, on 127.0.0.1 like the
// compiled sync host of the benchmark's build, which lets the endpoint
// through the envelope's host check), then serves until end of input, and
// prints "sessions <accepted> exchanges <calls> probes <answered>" before it
// ends.
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "lw/fakes/link_service.hpp"
#include "lw/fakes/server.hpp"
#include "sync_endpoint_fake.hpp"

int main() {
  lw::fakes::LinkService service;
  lw::fakes::Server sync({.tls = lw::fakes::Tls::none, .when_empty = lw::fakes::WhenEmpty::repeat_last});
  auto probes = std::make_shared<std::atomic<std::uint64_t>>(0);
  // No offset: the program's wall clock is the service's, as on a box whose
  // own clock is kept by NTP.
  sync.ws_script("/sync", {.steps = {},
                           .on_message = [probes, answer = lw::timesync::peers::sync_endpoint(std::chrono::nanoseconds{0})](
                                             const lw::fakes::WsMessage& m) {
                             auto out = answer(m);
                             if (!out.empty()) probes->fetch_add(1, std::memory_order_relaxed);
                             return out;
                           }});
  std::cout << "service " << service.authority_url() << '\n' << "sync " << sync.ws_url("/sync") << std::endl;
  std::string rest;
  while (std::cin >> rest) {
  }
  std::cout << "sessions " << service.sessions_accepted() << " exchanges " << service.exchange_calls() << " probes "
            << probes->load() << std::endl;
  return 0;
}
