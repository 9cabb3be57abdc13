#include "lw/net/status_text.hpp"

#include <boost/beast/http/status.hpp>

namespace lw::net {

std::string status_with_reason(unsigned status) {
  namespace http = boost::beast::http;
  std::string text = std::to_string(status);
  text += ' ';
  // 444, 499 and 599 are nginx's and some proxies' own words, not the
  // standard's.
  const bool registered = status <= 999 && http::int_to_status(status) != http::status::unknown &&
                          status != 444 && status != 499 && status != 599;
  if (!registered) {
    text += "<unknown status code>";
  } else {
    text += http::obsolete_reason(static_cast<http::status>(status));
  }
  return text;
}

}  // namespace lw::net
