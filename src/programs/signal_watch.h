#pragma once

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <functional>
#include <initializer_list>
#include <utility>

#include "net/reactor.h"

namespace mk {

// Delivers signals as calls on the reactor's thread: the signals are blocked for the
// calling thread (and every thread it starts later) and read from a signalfd.
class SignalWatch : public ReactorHandler {
 public:
  SignalWatch(Reactor& reactor, std::initializer_list<int> signals, std::function<void(int signo)> on_signal)
      : reactor_(reactor), on_signal_(std::move(on_signal)) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ >= 0) reactor_.Watch(fd_, EPOLLIN, this);
  }
  ~SignalWatch() {
    if (fd_ >= 0) {
      reactor_.Unwatch(fd_);
      close(fd_);
    }
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  void HandleEvents(uint32_t) override {
    signalfd_siginfo info{};
    while (read(fd_, &info, sizeof info) == sizeof info) on_signal_(static_cast<int>(info.ssi_signo));
  }

 private:
  Reactor& reactor_;
  std::function<void(int)> on_signal_;
  int fd_ = -1;
};

}  // namespace mk
