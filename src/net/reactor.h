#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace mk {

// Receives the epoll readiness bits of one watched fd.
class ReactorHandler {
 public:
  virtual void HandleEvents(uint32_t events) = 0;

 protected:
  ~ReactorHandler() = default;
};

// The eventfd that wakes a reactor for posted tasks. A reactor keeps it for its whole
// life and shares it with each mailbox it hands out, so a recycled reactor's new mailbox
// costs no descriptor, and a post through an old mailbox never writes to a descriptor
// that was closed or reused.
struct WakeFd {
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  int fd = -1;
};

// The cross-thread face of a reactor. It outlives its reactor: a post that arrives after
// the reactor is gone is refused (returns false) instead of touching freed memory, and
// tasks still queued when the reactor goes are destroyed unrun, which breaks any promise
// they hold, so a thread waiting on one wakes up.
class Mailbox {
 public:
  using Task = std::function<void()>;
  explicit Mailbox(std::shared_ptr<const WakeFd> wake);
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  bool Post(Task task);
  // Ends the owning reactor's loop after every task posted before it has run.
  bool PostQuit();
  bool Closed() const;

 private:
  friend class Reactor;
  std::shared_ptr<const WakeFd> wake_;
  mutable std::mutex mutex_;
  std::vector<Task> queue_;
  bool closed_ = false;
  std::thread::id owner_;
  // Set while the owner runs a round: its own posts are then seen without a wake-up.
  bool in_round_ = false;
};

// One event loop per thread: epoll over the watched sockets, an eventfd for posted tasks
// and a timerfd for timers, so the whole reactor is one pollable fd (Fd()).
class Reactor {
 public:
  using Task = std::function<void()>;
  using TimerId = uint64_t;
  using ExceptionHandler = std::function<void(const std::exception& e)>;

  Reactor();
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // The reactor of the calling thread, created on first use and destroyed at thread exit.
  static Reactor& ForThisThread();
  // The calling thread's reactor if it has one.
  static Reactor* Current();

  int Fd() const { return epoll_fd_; }
  bool InOwnThread() const { return std::this_thread::get_id() == owner_; }

  // Level-triggered watch of fd; replaces an earlier watch of the same fd number.
  void Watch(int fd, uint32_t events, ReactorHandler* handler);
  void Modify(int fd, uint32_t events);
  void Unwatch(int fd);

  // Thread-safe; tasks run on this reactor's thread in the order they were posted.
  bool Post(Task task) { return mailbox_->Post(std::move(task)); }
  bool PostQuit() { return mailbox_->PostQuit(); }
  const std::shared_ptr<Mailbox>& GetMailbox() const { return mailbox_; }

  // Timers run on this reactor's thread; only this thread may set or cancel them.
  TimerId RunAfter(int64_t delay_ms, Task task);
  TimerId RunEvery(int64_t interval_ms, Task task);
  void CancelTimer(TimerId id);
  // Makes the timer descriptor now, for an owner that must be able to set a timer later
  // even when the process has run out of descriptors.
  void PrepareTimers() { EnsureTimerFd(); }

  // Makes the reactor as good as new for the next owner of a reused thread: its mailbox is
  // closed like a destroyed reactor's (posts to it are refused, queued tasks dropped
  // unrun) and replaced, and every timer, watch, quit request and exception handler of the
  // last owner is forgotten. Owner thread only, outside a round.
  void Recycle();

  // Runs until a quit request has run.
  void Run();
  // One round: waits up to timeout_ms (0: never blocks, -1: until something happens),
  // dispatches what is ready and the posted tasks. Returns true when a quit request ran.
  bool RunOnce(int timeout_ms);
  bool QuitSeen() const { return quit_; }
  // True while the owner runs a round (its dispatch and posted tasks); owner thread only.
  bool InRound() const { return mailbox_->in_round_; }
  void ClearQuit() { quit_ = false; }

  // With a handler, an exception that escapes a posted task, a timer or an fd handler goes
  // to it (one that is no std::exception as "Unknown exception"), and the round goes on
  // with the next item. Without one it leaves RunOnce. Owner thread only.
  void SetExceptionHandler(ExceptionHandler handler) { exception_handler_ = std::move(handler); }

 private:
  struct Watched {
    ReactorHandler* handler = nullptr;
    uint32_t generation = 0;
  };
  struct Timer {
    Task task;
    int64_t interval_ns = 0;
  };

  void DrainMailbox();
  void RunPosted();
  void RunDueTimers();
  void ArmTimerFd();
  TimerId AddTimer(int64_t first_ns, int64_t interval_ns, Task task);
  void EnsureTimerFd();
  // Runs one item of a round under the exception handler, if there is one.
  template <class Step>
  void RunItem(Step&& step);

  int epoll_fd_ = -1;
  int timer_fd_ = -1;
  std::shared_ptr<const WakeFd> wake_;
  std::shared_ptr<Mailbox> mailbox_;
  std::thread::id owner_;
  // Keyed by fd: a vector indexed by fd would make every session thread's reactor as
  // large as the process's highest descriptor.
  std::unordered_map<int, Watched> watched_;
  uint32_t next_generation_ = 1;
  bool quit_ = false;
  ExceptionHandler exception_handler_;

  std::map<std::pair<int64_t, TimerId>, Timer> timers_;
  std::unordered_map<TimerId, int64_t> timer_deadlines_;
  TimerId next_timer_ = 1;
  int64_t armed_ns_ = 0;
};

}  // namespace mk
