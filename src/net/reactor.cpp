#include "net/reactor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <system_error>

namespace mk {
namespace {

// epoll user data: the fd in the low half, the watch generation in the high half. The two
// reactor-internal fds use generation 0, which no socket watch ever gets.
constexpr uint64_t Tag(int fd, uint32_t generation) {
  return (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(fd);
}

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

thread_local Reactor* t_current = nullptr;

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

// ---------------------------------------------------------------- Mailbox

WakeFd::WakeFd() {
  fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) ThrowErrno("eventfd");
}

WakeFd::~WakeFd() {
  close(fd);
}

Mailbox::Mailbox(std::shared_ptr<const WakeFd> wake) : wake_(std::move(wake)), owner_(std::this_thread::get_id()) {}

bool Mailbox::Post(Task task) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // One wake-up per batch: a non-empty queue already has one pending. The owner posting
    // from inside its own round needs none, the round looks at the queue before it waits.
    wake = queue_.empty() && !(in_round_ && std::this_thread::get_id() == owner_);
    queue_.push_back(std::move(task));
  }
  if (wake) {
    uint64_t one = 1;
    ssize_t n = write(wake_->fd, &one, sizeof one);
    (void)n;  // EAGAIN means the counter is already non-zero: the reactor wakes anyway
  }
  return true;
}

bool Mailbox::PostQuit() {
  return Post(Task{});
}  // an empty task is the quit request

bool Mailbox::Closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// ---------------------------------------------------------------- Reactor

Reactor::Reactor()
    : wake_(std::make_shared<WakeFd>()),
      mailbox_(std::make_shared<Mailbox>(wake_)),
      owner_(std::this_thread::get_id()) {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) ThrowErrno("epoll_create1");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = Tag(wake_->fd, 0);
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_->fd, &ev) < 0) {
    int err = errno;
    close(epoll_fd_);
    throw std::system_error(err, std::generic_category(), "epoll_ctl");
  }
  if (t_current == nullptr) t_current = this;
}

Reactor::~Reactor() {
  std::vector<Task> orphans;
  {
    std::lock_guard lock(mailbox_->mutex_);
    mailbox_->closed_ = true;
    orphans.swap(mailbox_->queue_);
  }
  orphans.clear();  // unrun tasks are destroyed here, on the owner, outside the lock
  timers_.clear();
  if (timer_fd_ >= 0) close(timer_fd_);
  close(epoll_fd_);
  if (t_current == this) t_current = nullptr;
}

void Reactor::Recycle() {
  std::vector<Task> orphans;
  {
    std::lock_guard lock(mailbox_->mutex_);
    mailbox_->closed_ = true;
    orphans.swap(mailbox_->queue_);
  }
  orphans.clear();
  // Same wake-up descriptor: a post that got past the old mailbox's check just before it
  // closed may still wake this reactor once, and the next round finds nothing to run.
  mailbox_ = std::make_shared<Mailbox>(wake_);
  for (const auto& [fd, watched] : watched_) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  watched_.clear();
  timers_.clear();
  timer_deadlines_.clear();
  if (timer_fd_ >= 0 && armed_ns_ != 0) {
    itimerspec off{};
    timerfd_settime(timer_fd_, 0, &off, nullptr);
  }
  armed_ns_ = 0;
  quit_ = false;
  exception_handler_ = nullptr;
}

// Made on the first timer: most session threads never set one.
void Reactor::EnsureTimerFd() {
  if (timer_fd_ >= 0) return;
  timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer_fd_ < 0) ThrowErrno("timerfd_create");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = Tag(timer_fd_, 0);
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, timer_fd_, &ev) < 0) ThrowErrno("epoll_ctl");
}

Reactor& Reactor::ForThisThread() {
  if (t_current != nullptr) return *t_current;
  thread_local std::unique_ptr<Reactor> owned;
  owned = std::make_unique<Reactor>();
  return *owned;
}

Reactor* Reactor::Current() {
  return t_current;
}

void Reactor::Watch(int fd, uint32_t events, ReactorHandler* handler) {
  if (fd < 0) throw std::invalid_argument("Reactor::Watch: negative fd");
  Watched& w = watched_[fd];
  bool known = w.handler != nullptr;
  w.handler = handler;
  w.generation = next_generation_++;
  if (next_generation_ == 0) next_generation_ = 1;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = Tag(fd, w.generation);
  if (epoll_ctl(epoll_fd_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) < 0) {
    // The kernel forgets an fd that was closed without Unwatch; register it anew.
    if (!(known && errno == ENOENT && epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0)) {
      int err = errno;
      watched_.erase(fd);
      throw std::system_error(err, std::generic_category(), "epoll_ctl");
    }
  }
}

void Reactor::Modify(int fd, uint32_t events) {
  auto it = watched_.find(fd);
  if (it == watched_.end()) return;
  Watched& w = it->second;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = Tag(fd, w.generation);
  epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
}

void Reactor::Unwatch(int fd) {
  // Forgetting the fd makes events already fetched for it in the current batch stale.
  if (watched_.erase(fd) == 0) return;
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

void Reactor::Run() {
  quit_ = false;
  while (!quit_) RunOnce(-1);
}

template <class Step>
void Reactor::RunItem(Step&& step) {
  if (!exception_handler_) {
    step();
    return;
  }
  try {
    step();
  } catch (const std::exception& e) {
    ExceptionHandler handler = exception_handler_;  // it may replace itself
    handler(e);
  } catch (...) {
    ExceptionHandler handler = exception_handler_;
    handler(std::runtime_error("Unknown exception"));
  }
}

bool Reactor::RunOnce(int timeout_ms) {
  {
    std::lock_guard lock(mailbox_->mutex_);
    if (!mailbox_->queue_.empty()) timeout_ms = 0;
    mailbox_->in_round_ = true;
  }
  // The round ends here even when an exception leaves it.
  struct RoundEnd {
    Mailbox& mailbox;
    ~RoundEnd() {
      std::lock_guard lock(mailbox.mutex_);
      mailbox.in_round_ = false;
    }
  } round_end{*mailbox_};
  // A session's reactor watches three or four descriptors, and every thread's stack keeps
  // the pages it touched: a short batch is enough (level-triggered, the rest come next round).
  constexpr int kMaxEvents = 32;
  epoll_event events[kMaxEvents];
  int n = epoll_wait(epoll_fd_, events, kMaxEvents, timeout_ms);
  for (int i = 0; i < n; ++i) {
    uint64_t tag = events[i].data.u64;
    int fd = static_cast<int>(static_cast<uint32_t>(tag));
    uint32_t generation = static_cast<uint32_t>(tag >> 32);
    if (generation == 0) {
      if (fd == wake_->fd) {
        DrainMailbox();
      } else if (fd == timer_fd_ && timer_fd_ >= 0) {
        uint64_t expirations = 0;
        ssize_t r = read(timer_fd_, &expirations, sizeof expirations);  // always read: an unread timerfd spins
        (void)r;
        RunDueTimers();
      }
      continue;
    }
    // Looked up now, not when the batch was fetched: an earlier handler of this batch may
    // have closed this fd, and its number may even belong to a new socket already.
    auto it = watched_.find(fd);
    if (it == watched_.end() || it->second.generation != generation) continue;
    ReactorHandler* handler = it->second.handler;
    RunItem([&] { handler->HandleEvents(events[i].events); });
  }
  RunPosted();
  return quit_;
}

void Reactor::DrainMailbox() {
  uint64_t count = 0;
  ssize_t r = read(wake_->fd, &count, sizeof count);
  (void)r;
}

void Reactor::RunPosted() {
  // The eventfd was read (if it was ready) before the queue is taken, so a post that
  // lands after this swap writes the eventfd again and is never stranded.
  std::vector<Task> batch;
  {
    std::lock_guard lock(mailbox_->mutex_);
    batch.swap(mailbox_->queue_);
  }
  for (Task& task : batch) {
    if (!task) {
      quit_ = true;
      continue;
    }
    RunItem(task);
  }
}

Reactor::TimerId Reactor::RunAfter(int64_t delay_ms, Task task) {
  return AddTimer(NowNs() + delay_ms * 1000000, 0, std::move(task));
}

Reactor::TimerId Reactor::RunEvery(int64_t interval_ms, Task task) {
  int64_t interval_ns = std::max<int64_t>(interval_ms, 1) * 1000000;
  return AddTimer(NowNs() + interval_ns, interval_ns, std::move(task));
}

Reactor::TimerId Reactor::AddTimer(int64_t first_ns, int64_t interval_ns, Task task) {
  EnsureTimerFd();
  TimerId id = next_timer_++;
  timers_.emplace(std::make_pair(first_ns, id), Timer{std::move(task), interval_ns});
  timer_deadlines_[id] = first_ns;
  ArmTimerFd();
  return id;
}

void Reactor::CancelTimer(TimerId id) {
  auto it = timer_deadlines_.find(id);
  if (it == timer_deadlines_.end()) return;
  timers_.erase(std::make_pair(it->second, id));
  timer_deadlines_.erase(it);
  ArmTimerFd();
}

void Reactor::RunDueTimers() {
  armed_ns_ = 0;  // a fired timerfd is disarmed
  // Armed again for the timers still waiting, even when an exception leaves the loop.
  struct Rearm {
    Reactor& reactor;
    ~Rearm() { reactor.ArmTimerFd(); }
  } rearm{*this};
  int64_t now = NowNs();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    auto node = timers_.extract(timers_.begin());
    TimerId id = node.key().second;
    Timer& timer = node.mapped();
    if (timer.interval_ns > 0) {
      // Rescheduled before it runs, so the task may cancel its own timer.
      Task copy = timer.task;
      int64_t next = now + timer.interval_ns;
      node.key() = std::make_pair(next, id);
      timer_deadlines_[id] = next;
      timers_.insert(std::move(node));
      RunItem(copy);
    } else {
      timer_deadlines_.erase(id);
      RunItem(timer.task);
    }
  }
}

void Reactor::ArmTimerFd() {
  int64_t next = timers_.empty() ? 0 : timers_.begin()->first.first;
  if (next == armed_ns_) return;
  armed_ns_ = next;
  itimerspec expiry{};
  if (next != 0) {
    expiry.it_value.tv_sec = next / 1000000000;
    expiry.it_value.tv_nsec = next % 1000000000;
  }
  timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &expiry, nullptr);
}

}  // namespace mk
