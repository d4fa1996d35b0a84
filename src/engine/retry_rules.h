#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mk {

// Whether a request may go again over another route unseen, and whether another route's
// answer may continue what the browser already has. Pure rules over what the request
// knows of itself and what the session knows at the moment of asking: no sockets, no
// session, so each rule is a table of cases.

// Routes a request may fail on before the browser gets the failure: with every usable hop
// dead the choosers would otherwise go round them for as long as the browser waits.
constexpr int kMaxRouteRetries = 5;

// Methods a server must treat the same when asked twice (and that a browser sends without
// a body): only such a request may be sent again after it left once.
bool IsRepeatableMethod(const std::string& method);
// Statuses public proxies answer with in place of the destination's answer: worth another
// proxy's word (their own refusals and gateway errors).
bool IsProxyRefusalStatus(int status);
// A body sent in a transfer coding (chunked): its bytes on the wire are not the document's.
bool IsTransferCoded(std::string_view head);

// The first answer the browser received: what a retry must match to continue it.
struct TDeliveredAnswer {
  int status = 0;
  std::string etag;
  std::string last_modified;
  std::string content_length;
  std::string content_encoding;  // the same validators over other bytes (a proxy that
  std::string content_type;      // compresses) would splice two documents
  bool transfer_coded = false;   // body bytes on the wire are not the document's bytes
  int64_t head_bytes = 0;        // bytes of the heads (interim ones too) as the browser got them

  // What the answer's own head (as the browser gets it) says; `head_bytes` as above.
  static TDeliveredAnswer Of(std::string_view head, int64_t head_bytes);
  // Another route can continue it where a cut left it: a validator proves the document.
  bool Resumable() const;
  // `head` starts the very same document on another route.
  bool SameDocument(std::string_view head) const;
};

// What a request keeps about itself for the question "again?".
struct TRetryState {
  int retries = 0;              // routes given up on for this request
  bool overflow = false;        // the request outgrew what is kept for another route
  bool request_sent = false;    // request bytes went to the current hop
  bool second_opinion = false;  // another proxy's word was asked once already
  std::string method;
  bool has_body = false;
  std::optional<TDeliveredAnswer> delivered;

  // The request may be sent twice: a repeatable method without a body.
  bool Repeatable() const { return IsRepeatableMethod(method) && !has_body; }
};

// What the session knows when it asks.
struct TRetryMoment {
  bool route_is_fixed = false;  // a direct route, the node end of a link, or the session ends
  bool request_kept = false;    // the request's bytes so far are kept for another route
  bool tunnel_request = false;  // a browser's CONNECT
  bool tunnel_up = false;       // ... whose tunnel is open: its bytes are the browser's own
  bool resuming = false;        // the current route continues an answer the browser has
  int64_t bytes_to_browser = 0;
};

// May the request go again over another route? Never one that may not be repeated once it
// left, never by splicing two documents, and at most kMaxRouteRetries times.
bool MayRetry(const TRetryState& state, const TRetryMoment& now);

// A public proxy's whole answer, still held back from the browser, carries `status`: may
// another proxy be asked about it (once per request, and only where the request could go
// again unseen)? A refusal status may; a success only from a proxy `suspected` of serving
// block pages (they come as "200").
bool MayAskSecondOpinion(const TRetryState& state, const TRetryMoment& now, bool whole_answer_held, int status,
                         bool suspected = false);

// May the request go over a node link that carried requests before? Should the node have
// closed it meanwhile, the request is sent again on a new link: it must be whole, kept, and
// one that may be sent twice.
bool MayGoOverUsedLink(const TRetryState& state, const TRetryMoment& now, bool request_whole);

}  // namespace mk
