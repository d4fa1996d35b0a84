#pragma once

namespace mk {

// The upstream connection the current request uses, when it may carry more than one
// request: a private (TLS) link to a node, or a connection to a public proxy or (in Direct
// Net) to a web server. Its one open question is the pooled connection's race: an idle
// connection taken from the pool may have been closed by the hop meanwhile, and the
// request then goes again at once, on a new connection to the same hop.
class TKeptUpstream {
 public:
  enum class State {
    kNotKept,       // a new connection for this request only, or none at all
    kNew,           // a new connection, asked to stay open after this answer
    kFromPool,      // an idle connection from the pool: the hop may have closed it meanwhile
    kRelinking,     // the pooled connection lost the race: given up, a new one is on its way
    kNewAfterRace,  // the new connection after a lost race: this request takes no pooled one again
    kSpoilt,        // the hop sent bytes past the answer's end, or said it closes: never pooled
    kReleased,      // the request is done with it: it went to the pool, or was closed
  };

  // The request's head is framed: whether its connection is to stay open after the answer.
  // A connection that is already in the race keeps its state.
  void Decide(bool keep) {
    if (!keep)
      state_ = State::kNotKept;
    else if (state_ == State::kNotKept)
      state_ = State::kNew;
  }
  // The connection asks the hop to keep it: the answer must end by its framing, and
  // nothing past it may reach the browser or stay in the connection.
  bool Kept() const { return state_ != State::kNotKept && state_ != State::kReleased; }
  // Whether the next connect may take an idle connection from the pool.
  bool MayTakeFromPool() const { return state_ != State::kRelinking && state_ != State::kNewAfterRace; }
  void TakenFromPool() { state_ = State::kFromPool; }
  // The connection came from the pool and may be the one the hop closed.
  bool FromPool() const { return state_ == State::kFromPool; }
  void LostRace() { state_ = State::kRelinking; }
  bool Relinking() const { return state_ == State::kRelinking; }
  void Relinked() { state_ = State::kNewAfterRace; }
  void Spoil() {
    if (Kept()) state_ = State::kSpoilt;
  }
  // The answer is whole: whether the connection may wait in the pool (asked once).
  bool MayPark() const { return Kept() && state_ != State::kSpoilt; }
  void Release() { state_ = State::kReleased; }

 private:
  State state_ = State::kNotKept;
};

}  // namespace mk
