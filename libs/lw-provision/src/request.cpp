/*
 * Carries out the network and file steps of provisioning as coroutines: post_json races one
 * request against cancellation, and save_on_pool awaits a credential save on the blocking pool.
 * Ordinary failures come back as values, while a save job that fails as a task throws.
 */
#include "request.hpp"

#include <utility>
#include <variant>

#include "lw/core/first_of.hpp"
#include "lw/core/select.hpp"

namespace lw::provision::detail {

std::string_view without_trailing_slashes(std::string_view text) noexcept {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

boost::asio::awaitable<std::optional<net::HttpResult>> post_json(net::HttpClientPtr client, std::string url,
                                                                 std::string body,
                                                                 std::optional<std::string> bearer,
                                                                 core::CancelToken cancel) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  if (bearer) request.headers.emplace_back("Authorization", "Bearer " + *bearer);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  request.max_response_bytes = kMaxExchangeAnswerBytes;
  auto sending = client->async_send(std::move(request));
  auto cancelled = core::on_cancelled(cancel);
  auto raced = core::first_of<"answer", "stop">(std::move(sending), std::move(cancelled));
  auto outcome = co_await std::move(raced);
  // A stop discards the outcome of the send, so callers must test for nullopt before looking at
  // the HTTP result.
  if (outcome.is<"stop">()) co_return std::nullopt;
  co_return std::move(outcome.get<"answer">());
}

boost::asio::awaitable<std::expected<void, std::string>> save_on_pool(core::BlockingPool& pool, CredentialSaver save,
                                                                      std::string device_token,
                                                                      std::string display_id) {
  // The job owns copies: it may outlive this frame if the runtime goes away.
  auto saving = pool.run([save = std::move(save), token = std::move(device_token), display = std::move(display_id)] {
    return save(token, display);
  });
  // Two layers of failure: the outer one means the job itself failed and is rethrown, the inner
  // one is the saver's own error text and is returned.
  std::expected<std::expected<void, std::string>, core::TaskFailure> saved = co_await std::move(saving);
  if (!saved) saved.error().rethrow();
  co_return std::move(*saved);
}

bool is_body_failure(const net::HttpError& error) noexcept {
  return error.kind == net::HttpErrorKind::body_too_large || error.kind == net::HttpErrorKind::aborted_by_sink;
}

}  // namespace lw::provision::detail
