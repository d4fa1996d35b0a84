#pragma once

namespace mk {

// Where a session is in the life of its current request. Each phase names the wait that
// can make it last and the deadline that ends that wait (the waits table of
// docs/ARCHITECTURE.md); none waits without one.
enum class TSessionPhase {
  kReadingHead,     // the browser's request head is coming: the head time (30 s, strangers 10 s)
  kRouting,         // the surf mode picks a route, and may ask the user: the question's time-out
  kConnecting,      // the hop's connect: 3 s to a public proxy, else the idle limit
  kSending,         // the request goes to the hop: the idle limit (an upload moves at the browser's pace)
  kAwaitingAnswer,  // the request has left, its answer's first byte is due: 4 s from a proxy, else the idle limit
  kAnswering,       // the answer goes to the browser: the idle limit, and a held answer 2 s
  kMovingInKernel,  // the answer's body moves in the kernel (splice): the idle limit
  kTunnel,          // a CONNECT's tunnel is up, bytes pass untouched: the idle limit
  kAnswered,        // the answer is whole; the next request starts from the loop: no wait
  kIdle,            // a kept-alive connection waits for its next request: the keep-alive time (60 s)
  kClosing,         // the session ends: its last bytes to the browser, the delivery time
};

// The phase's name in logs, the access log and the status: one word, lower case.
const char* SessionPhaseName(TSessionPhase phase);

}  // namespace mk
