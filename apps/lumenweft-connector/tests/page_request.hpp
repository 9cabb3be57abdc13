#pragma once
// One request to the local page of a run on 127.0.0.1, as a browser would
// send it: a JSON body when one is given.
#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "lw/net/http_client.hpp"

namespace lw::app::test_rig {

inline net::HttpResponse page_request(const std::string& method, std::uint16_t port, const std::string& path,
                                      std::string body = {}) {
  auto client = net::build_http_client(std::chrono::seconds(10));
  EXPECT_TRUE(client.has_value());
  if (!client) return {};
  net::HttpRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  if (!body.empty()) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(body);
  }
  auto result = (*client)->send(req);
  EXPECT_TRUE(result.has_value());
  return result ? *result : net::HttpResponse{};
}

}  // namespace lw::app::test_rig
