#include "engine/retry_rules.h"

#include <algorithm>
#include <iterator>

#include "http/http_head.h"

namespace mk {
namespace {

// Statuses public proxies answer with in place of the destination's answer: their own
// refusal (403, 407 when they want a login, 429 and 451 when they ration or filter) and
// their own gateway errors (500-504 when they cannot or will not reach the destination).
// 404, 410 and the rest are the destination's.
constexpr int kProxyRefusalStatuses[] = {403, 407, 429, 451, 500, 502, 503, 504};

// A strong validator names one exact representation; a weak one ("W/...") does not.
bool IsStrongETag(const std::string& etag) {
  return !etag.empty() && etag.rfind("W/", 0) != 0;
}

}  // namespace

bool IsRepeatableMethod(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

bool IsProxyRefusalStatus(int status) {
  return std::find(std::begin(kProxyRefusalStatuses), std::end(kProxyRefusalStatuses), status) !=
         std::end(kProxyRefusalStatuses);
}

bool IsTransferCoded(std::string_view head) {
  std::string coding = HeadFieldValue("Transfer-Encoding:", head);
  return !coding.empty() && coding != "identity";
}

TDeliveredAnswer TDeliveredAnswer::Of(std::string_view head, int64_t head_bytes) {
  TDeliveredAnswer answer;
  answer.status = HeadStatusCode(head);
  answer.etag = HeadFieldValue("ETag:", head);
  answer.last_modified = HeadFieldValue("Last-Modified:", head);
  answer.content_length = HeadFieldValue("Content-Length:", head);
  answer.content_encoding = HeadFieldValue("Content-Encoding:", head);
  answer.content_type = HeadFieldValue("Content-Type:", head);
  answer.transfer_coded = IsTransferCoded(head);
  answer.head_bytes = head_bytes;
  return answer;
}

bool TDeliveredAnswer::Resumable() const {
  if (status != 200 || transfer_coded) return false;
  return IsStrongETag(etag) || (!last_modified.empty() && !content_length.empty());
}

bool TDeliveredAnswer::SameDocument(std::string_view head) const {
  if (status != 200 || HeadStatusCode(head) != 200) return false;
  // Skipping counts document bytes: chunk framing puts them elsewhere on every route.
  if (transfer_coded || IsTransferCoded(head)) return false;
  // Validators name a document, not the bytes on the wire: a proxy that compresses, or a
  // server that labels the type otherwise, sends other bytes under the same ones.
  if (HeadFieldValue("Content-Encoding:", head) != content_encoding ||
      HeadFieldValue("Content-Type:", head) != content_type)
    return false;
  if (IsStrongETag(etag) && HeadFieldValue("ETag:", head) == etag) return true;
  return !last_modified.empty() && !content_length.empty() && HeadFieldValue("Last-Modified:", head) == last_modified &&
         HeadFieldValue("Content-Length:", head) == content_length;
}

bool MayRetry(const TRetryState& state, const TRetryMoment& now) {
  if (now.route_is_fixed || state.overflow || !now.request_kept) return false;
  if (state.retries >= kMaxRouteRetries) return false;
  // A tunnel may take another route until it is up; then its bytes are the browser's own.
  if (now.tunnel_request) return !now.tunnel_up && now.bytes_to_browser == 0;
  if (now.bytes_to_browser == 0) return !state.request_sent || state.Repeatable();
  // Part of the answer is with the browser: another route may only continue the very
  // same document, which needs a validator that proves it.
  return state.Repeatable() && state.delivered && state.delivered->Resumable();
}

bool MayAskSecondOpinion(const TRetryState& state, const TRetryMoment& now, bool whole_answer_held, int status,
                         bool suspected) {
  const bool worth_asking = IsProxyRefusalStatus(status) || (suspected && status >= 200 && status < 300);
  return !state.second_opinion && whole_answer_held && !now.resuming && !now.tunnel_request &&
         now.bytes_to_browser == 0 && worth_asking && MayRetry(state, now);
}

bool MayGoOverUsedLink(const TRetryState& state, const TRetryMoment& now, bool request_whole) {
  return request_whole && now.request_kept && !state.overflow && state.Repeatable() && now.bytes_to_browser == 0 &&
         !now.resuming;
}

}  // namespace mk
