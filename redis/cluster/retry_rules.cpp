#include "redis/cluster/retry_rules.hpp"

namespace kesta::redis {

// A written command that changes data is never written again behind the
// caller's back: the server may have run it. Reads go again until their
// attempts are used up.
AfterLost after_lost(Request const& request, bool broke_stream, unsigned max_attempts) noexcept {
  if (broke_stream || !request.retryable) return AfterLost::Fail;
  if (!request.read_only) return AfterLost::OutcomeUnknown;
  if (request.attempts >= max_attempts) return AfterLost::Fail;
  return AfterLost::Resend;
}

AfterReply after_reply(Request const& request, unsigned max_redirections,
                       std::chrono::steady_clock::time_point now) {
  Route const& route = request.route;
  Value const* refused = refusal_reply(request);
  if (refused == nullptr) return verdict::Deliver{};
  std::string const& text = refused->bytes;
  if (auto redirect = parse_redirect(text)) {
    if (route.redirections >= max_redirections) return verdict::Deliver{};
    return verdict::Follow{std::move(*redirect)};
  }
  if (is_transient_cluster_error(text) && route.deadline) {
    auto const at = now + transient_backoff(route.transient_tries);
    if (at >= *route.deadline) return verdict::Deliver{};
    return verdict::Delay{at, text.starts_with("CLUSTERDOWN")};
  }
  return verdict::Deliver{};
}

}  // namespace kesta::redis
