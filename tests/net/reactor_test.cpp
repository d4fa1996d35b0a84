// The per-thread event loop: posted tasks, quit requests, timers and dispatch by fd.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/reactor.h"
#include "support/test_support.h"

namespace mk {
namespace {

using test::RunUntil;

// Runs reactor.Run() on this thread; a watchdog posts a quit request if it has not
// returned by itself within the usual bound. Returns whether it returned by itself.
bool RunBounded(Reactor& reactor) {
  std::atomic<bool> returned{false};
  std::atomic<bool> forced{false};
  std::shared_ptr<Mailbox> mailbox = reactor.GetMailbox();
  std::thread watchdog([&] {
    if (!test::WaitFor([&] { return returned.load(); })) {
      forced = true;
      mailbox->PostQuit();
    }
  });
  reactor.Run();
  returned = true;
  watchdog.join();
  return !forced;
}

TEST(Reactor, PostsFromOtherThreadsRunInTheirOrder) {
  Reactor reactor;
  constexpr int kThreads = 4;
  constexpr int kPosts = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  int total = 0;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        reactor.Post([&, t, i] {
          seen[static_cast<size_t>(t)].push_back(i);
          ++total;
        });
      }
    });
  }
  EXPECT_TRUE(RunUntil(reactor, [&] { return total == kThreads * kPosts; }));
  for (auto& p : posters) p.join();
  for (int t = 0; t < kThreads; ++t) {
    const auto& v = seen[static_cast<size_t>(t)];
    ASSERT_EQ(v.size(), static_cast<size_t>(kPosts));
    for (int i = 0; i < kPosts; ++i) ASSERT_EQ(v[static_cast<size_t>(i)], i) << "thread " << t;
  }
}

TEST(Reactor, QuitRunsAfterThePostsMadeBeforeIt) {
  Reactor reactor;
  int ran = 0;
  std::thread poster([&] {
    for (int i = 0; i < 1000; ++i) reactor.Post([&] { ++ran; });
    reactor.PostQuit();
  });
  EXPECT_TRUE(RunBounded(reactor));
  poster.join();
  EXPECT_EQ(ran, 1000);
}

TEST(Reactor, TaskPostedByATaskIsNotStranded) {
  // A post from the loop's own thread during a round writes no wake-up; the next round
  // must still see it instead of sleeping.
  Reactor reactor;
  bool second = false;
  reactor.Post([&] {
    reactor.Post([&] {
      second = true;
      reactor.PostQuit();
    });
  });
  EXPECT_TRUE(RunBounded(reactor));
  EXPECT_TRUE(second);
}

TEST(Reactor, RunOnceWithZeroTimeoutNeverBlocks) {
  Reactor reactor;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  struct Never : ReactorHandler {
    void HandleEvents(uint32_t) override { ++calls; }
    int calls = 0;
  } handler;
  reactor.Watch(pipe_fds[0], EPOLLIN, &handler);  // watched, never readable
  Reactor::TimerId far = reactor.RunAfter(3600 * 1000, [] {});

  // The rounds run on this thread; if one blocked, the helper thread wakes it after the
  // usual bound and the test fails instead of hanging.
  std::atomic<bool> done{false};
  std::atomic<bool> woken{false};
  std::thread helper([&] {
    if (!test::WaitFor([&] { return done.load(); })) {
      woken = true;
      reactor.Post([] {});
    }
  });
  for (int i = 0; i < 100; ++i) reactor.RunOnce(0);
  done = true;
  helper.join();
  EXPECT_FALSE(woken);
  EXPECT_EQ(handler.calls, 0);

  reactor.CancelTimer(far);
  reactor.Unwatch(pipe_fds[0]);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST(Reactor, TimersFireInDeadlineOrderAndCancelledOnesNever) {
  Reactor reactor;
  std::vector<std::string> fired;
  reactor.RunAfter(30, [&] { fired.push_back("late"); });
  reactor.RunAfter(0, [&] { fired.push_back("early"); });
  Reactor::TimerId cancelled = reactor.RunAfter(10, [&] { fired.push_back("cancelled"); });
  reactor.CancelTimer(cancelled);
  reactor.CancelTimer(cancelled);  // twice is harmless

  // A due timer cancelled by another one of the same round does not run.
  Reactor::TimerId victim = 0;
  reactor.RunAfter(1, [&] {
    fired.push_back("canceller");
    reactor.CancelTimer(victim);
  });
  victim = reactor.RunAfter(1, [&] { fired.push_back("victim"); });

  int every = 0;
  Reactor::TimerId repeating = 0;
  repeating = reactor.RunEvery(1, [&] {
    if (++every == 3) reactor.CancelTimer(repeating);  // a task may cancel its own timer
  });

  // "cancelled" and "victim" were due before "late": had they not been cancelled, they
  // would have run by the time "late" has.
  EXPECT_TRUE(RunUntil(reactor, [&] { return fired.size() >= 3 && every >= 3; }));
  test::Settle(reactor);
  EXPECT_EQ(fired, (std::vector<std::string>{"early", "canceller", "late"}));
  EXPECT_EQ(every, 3);
}

TEST(Reactor, EventOfAnFdClosedEarlierInTheSameRoundIsDropped) {
  // Two pipes readable in the same round. Whichever handler runs first closes the other
  // pipe and watches a fresh one that will usually get the same fd number; the event
  // already fetched for the old fd must reach neither the old nor the new handler.
  Reactor reactor;
  struct Pipe {
    int r = -1, w = -1;
    void Open() {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      r = fds[0];
      w = fds[1];
    }
    void Close() {
      if (r >= 0) close(r);
      if (w >= 0) close(w);
      r = w = -1;
    }
  };
  struct Handler : ReactorHandler {
    std::function<void()> on_event;
    int calls = 0;
    void HandleEvents(uint32_t) override {
      ++calls;
      if (on_event) on_event();
    }
  };
  Pipe pa, pb, fresh;
  pa.Open();
  pb.Open();
  Handler ha, hb, hfresh;
  int reused = 0;
  auto replace = [&](Pipe& other) {
    int old_fd = other.r;
    reactor.Unwatch(other.r);
    other.Close();
    fresh.Open();
    reused += fresh.r == old_fd;
    reactor.Watch(fresh.r, EPOLLIN, &hfresh);  // nothing to read on it
  };
  ha.on_event = [&] { replace(pb); };
  hb.on_event = [&] { replace(pa); };
  reactor.Watch(pa.r, EPOLLIN, &ha);
  reactor.Watch(pb.r, EPOLLIN, &hb);
  ASSERT_EQ(write(pa.w, "x", 1), 1);
  ASSERT_EQ(write(pb.w, "y", 1), 1);

  reactor.RunOnce(-1);  // both are ready: one batch
  EXPECT_EQ(ha.calls + hb.calls, 1);
  EXPECT_EQ(hfresh.calls, 0);
  RecordProperty("fd_reused", reused);

  for (Pipe* p : {&pa, &pb, &fresh}) {
    if (p->r >= 0) reactor.Unwatch(p->r);
    p->Close();
  }
}

TEST(Reactor, ExceptionHandlerHearsWhatEscapesTasksTimersAndFdHandlersAndTheLoopGoesOn) {
  Reactor reactor;
  std::vector<std::string> caught;
  reactor.SetExceptionHandler([&](const std::exception& e) { caught.push_back(e.what()); });
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  struct Throwing : ReactorHandler {
    void HandleEvents(uint32_t) override { throw std::runtime_error("fd handler"); }
  } handler;
  reactor.Watch(pipe_fds[0], EPOLLIN, &handler);
  ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
  std::vector<std::string> ran;
  reactor.Post([] { throw std::runtime_error("task"); });
  reactor.Post([&] { ran.push_back("task after"); });
  reactor.Post([] { throw 42; });
  reactor.RunAfter(0, [] { throw std::logic_error("timer"); });
  reactor.RunAfter(0, [&] { ran.push_back("timer after"); });

  ASSERT_TRUE(RunUntil(reactor, [&] { return ran.size() == 2 && caught.size() >= 4; }));
  reactor.Unwatch(pipe_fds[0]);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  reactor.Post([&] { ran.push_back("later"); });
  ASSERT_TRUE(RunUntil(reactor, [&] { return ran.size() == 3; }));

  std::sort(caught.begin(), caught.end());
  std::vector<std::string> expected{"fd handler", "task", "timer", "Unknown exception"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(caught, expected);
}

TEST(Reactor, WithoutAnExceptionHandlerTheExceptionLeavesTheRoundAndTheReactorStaysUsable) {
  Reactor reactor;
  bool later_timer = false;
  reactor.RunAfter(0, [] { throw std::runtime_error("timer"); });
  reactor.RunAfter(20, [&] { later_timer = true; });
  bool thrown = false;
  ASSERT_TRUE(RunUntil(reactor, [&] {
    try {
      reactor.RunOnce(0);
    } catch (const std::runtime_error&) {
      thrown = true;
    }
    return thrown;
  }));
  // The timers still waiting are armed again, and posts go on.
  EXPECT_TRUE(RunUntil(reactor, [&] { return later_timer; }));
  bool posted = false;
  reactor.Post([&] { posted = true; });
  EXPECT_TRUE(RunUntil(reactor, [&] { return posted; }));
}

TEST(Reactor, MailboxRefusesPostsOnceItsReactorIsGone) {
  auto reactor = std::make_unique<Reactor>();
  std::shared_ptr<Mailbox> mailbox = reactor->GetMailbox();
  auto token = std::make_shared<int>(0);
  bool ran = false;
  EXPECT_TRUE(mailbox->Post([token, &ran] { ran = true; }));
  EXPECT_EQ(token.use_count(), 2);
  reactor.reset();
  EXPECT_FALSE(ran);
  EXPECT_EQ(token.use_count(), 1);  // the unrun task was destroyed with its reactor
  EXPECT_TRUE(mailbox->Closed());
  EXPECT_FALSE(mailbox->Post([] {}));
  EXPECT_FALSE(mailbox->PostQuit());
}

}  // namespace
}  // namespace mk
