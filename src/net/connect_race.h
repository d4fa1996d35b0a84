#pragma once

// One connect to a name of several addresses: each address gets a head start before the
// next is tried beside it, the first connected wins and the others are closed. The owner
// sees one outcome, as for a single address.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/ip_address.h"
#include "net/reactor.h"

namespace mk {

// The addresses of a name in the order the system gave, the families taking turns from
// the family of the first: one family whose route is broken then costs one head start,
// not one per address of that family.
std::vector<TIpAddress> InterleaveFamilies(const std::vector<TIpAddress>& addresses);

// The local address texts that mean "any address of the destination's family".
bool IsWildcardText(const std::string& text);

// What went wrong while a handle was set up for connecting: either an error of a named
// function (the error path's text) or a text of its own.
struct SetUpFailure {
  int code = 0;
  const char* function = nullptr;
  std::string text;
};

// The options and local binding every connecting handle gets; false with `failure` filled.
bool SetUpConnectingHandle(int fd, bool datagram, const TIpAddress& target, const std::string& local_addr,
                           const std::string& local_port, const std::string& proto,
                           const std::function<bool()>& apply_linger, SetUpFailure& failure);

// What the race needs of the socket it connects (the socket implements it).
class TConnectRaceOwner {
 public:
  virtual Reactor& RaceReactor() = 0;
  // Which connect of the socket is running now; StillConnecting(serial) is true while
  // that one waits for its outcome (no new connect, no close since).
  virtual uint64_t RaceSerial() const = 0;
  virtual bool StillConnecting(uint64_t serial) const = 0;
  // Runs a step of the race as the socket runs its own event handlers.
  virtual void RaceStep(const std::function<void()>& step) = 0;
  // Opens a handle for `address` and starts connecting it to `port`: the handle, or -1
  // with `code`.
  virtual int OpenAttempt(const TIpAddress& address, uint16_t port, int& code) = 0;
  // Makes `fd` (a connect in progress or just won) the current handle; false when the
  // socket holds none afterwards.
  virtual bool AdoptAttempt(int fd) = 0;
  // The handle adopted last has connected.
  virtual void AttemptConnected() = 0;

 protected:
  ~TConnectRaceOwner() = default;
};

// The race of one connect, owned by its socket: the addresses still to try, the attempts
// running beside the socket's current handle, and the timer that starts the next one.
// The socket opens and keeps the current handle; the race hands it a winner.
class TConnectRace {
 public:
  explicit TConnectRace(TConnectRaceOwner& socket);
  ~TConnectRace();
  TConnectRace(const TConnectRace&) = delete;
  TConnectRace& operator=(const TConnectRace&) = delete;

  // A new connect to `addresses` (already in their order) on `port`; whatever an earlier
  // one left is ended first.
  void Begin(std::vector<TIpAddress> addresses, uint16_t port);
  bool Empty() const { return addresses_.empty(); }
  bool HasNext() const { return next_ < addresses_.size(); }
  // The next address to try, taken out of the race.
  const TIpAddress& TakeNext() { return addresses_[next_++]; }
  uint16_t Port() const { return port_; }
  // Forgets the addresses (the socket is set back to its defaults).
  void Forget();

  // How long a connect attempt has to itself before the next address is tried beside it.
  static constexpr int kHeadStartMs = 250;

  // The current handle is connecting: the next address starts beside it after its head
  // start.
  void ScheduleNext();
  // The current handle's connect failed with `error`: true when the owner is to hear of
  // it now (with the error of the last attempt in `error`), false when another address
  // has taken over the handle.
  bool CurrentFailed(int& error);
  // The connect is over (won, failed, closed or given away): no timer, no attempts left.
  void End();

 private:
  class TAttempt;
  // Starts the next candidate beside the current handle.
  void StartNext();
  // An attempt beside the current handle finished.
  void AttemptFinished(TAttempt* attempt, int error);
  void CancelTimer();
  void CloseAttempts();

  TConnectRaceOwner& socket_;
  // Ends with the race: a timer that fires after it is gone does nothing.
  std::shared_ptr<char> life_ = std::make_shared<char>(0);
  std::vector<TIpAddress> addresses_;
  size_t next_ = 0;
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<TAttempt>> racing_;
  uint64_t timer_ = 0;
};

}  // namespace mk
