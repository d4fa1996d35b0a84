// The end mark on a private node link: a node whose destination cut the answer ends the
// link with the mark (a key update right before the orderly end, see
// TCustomTlsWSocket::SendEndMark), and the agent takes that cut as the destination's, not
// the node's. The browser sees the cut either way.
#include "engine/session_front.h"

namespace mk {

bool TNew::EndLinkMarked() {
  // Only for a cut the node did not choose the way to: through its own onward proxy the
  // route was the node's. Nothing for an agent that does not know the mark (it gets the
  // reset it always got), nor before the first byte (the node answers with a page then).
  if (!tunnel_ || BytesToBrowser == 0 || !onward_host_.empty() || Answering() || Closing) return false;
  if (P1->State() != wsConnected || !P1->SendEndMark()) return false;
  P2Log("P2 the destination cut its answer => the link ends with the mark");
  Closing = true;
  P2Connected = false;
  if (P2->State() != wsClosed) P2->Abort();
  // The orderly end follows the mark once everything before it has left.
  if (P1->AllSent())
    P1->CloseDelayed();
  else
    CloseP1AfterSent = true;
  return true;
}

bool TNew::NodeMarkedTheCut() {
  if (!Chained || !P2->TlsEndMarked()) return false;
  // The answer is short all the same: the request fails as if the node had been cut off,
  // but the node did its part.
  P2Log("P2 the node says the destination cut its answer");
  UpstreamFailed = true;
  hop_.failure = "P2 the destination cut its answer";
  return true;
}

}  // namespace mk
