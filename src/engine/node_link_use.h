#pragma once

namespace mk {

// The private (TLS) link to a node that the current request uses, at the client end, when
// that link may carry more than one request. Its one open question is the pooled-link
// race: an idle link taken from the pool may have been closed by the node meanwhile, and
// the request then goes again at once, on a new link to the same node.
class TNodeLinkUse {
 public:
  enum class State {
    kNotKept,       // a new link for this request only, or no node link at all
    kNew,           // a new link, asked to stay open after this answer
    kFromPool,      // an idle link from the pool: the node may have closed it meanwhile
    kRelinking,     // the pooled link lost the race: given up, a new one is on its way
    kNewAfterRace,  // the new link after a lost race: this request takes no pooled link again
    kSpoilt,        // the node sent bytes past the answer's end: the link is closed, never pooled
    kReleased,      // the request is done with it: it went to the pool, or was closed
  };

  // The request's head is framed: whether its link is to stay open after the answer. A
  // link that is already in the race keeps its state.
  void Decide(bool keep) {
    if (!keep)
      state_ = State::kNotKept;
    else if (state_ == State::kNotKept)
      state_ = State::kNew;
  }
  // The link asks the node to keep it: the answer must end by its framing, and nothing
  // past it may reach the browser or stay in the link.
  bool Kept() const { return state_ != State::kNotKept && state_ != State::kReleased; }
  // Whether the next connect may take an idle link from the pool.
  bool MayTakeFromPool() const { return state_ != State::kRelinking && state_ != State::kNewAfterRace; }
  void TakenFromPool() { state_ = State::kFromPool; }
  // The link came from the pool and may be the one the node closed.
  bool FromPool() const { return state_ == State::kFromPool; }
  void LostRace() { state_ = State::kRelinking; }
  bool Relinking() const { return state_ == State::kRelinking; }
  void Relinked() { state_ = State::kNewAfterRace; }
  void Spoil() {
    if (Kept()) state_ = State::kSpoilt;
  }
  // The answer is whole: whether the link may wait in the pool (asked once).
  bool MayPark() const { return Kept() && state_ != State::kSpoilt; }
  void Release() { state_ = State::kReleased; }

 private:
  State state_ = State::kNotKept;
};

}  // namespace mk
