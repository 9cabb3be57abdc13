// The live service of the idle benchmark (idle_cost.py): the fake link
// service on loopback, which exchanges any device token for a session and
// keeps the session open, answering the link's pings, with nothing to say.
//
//   lw_idle_service
//
// Prints "service <authority url>" (the base a device token is exchanged
// at), then serves until end of input, and prints "sessions <accepted>
// exchanges <calls>" before it ends.
#include <iostream>
#include <string>

#include "lw/fakes/link_service.hpp"

int main() {
  lw::fakes::LinkService service;
  std::cout << "service " << service.authority_url() << std::endl;
  std::string rest;
  while (std::cin >> rest) {
  }
  std::cout << "sessions " << service.sessions_accepted() << " exchanges " << service.exchange_calls() << std::endl;
  return 0;
}
