// Thread objects and the app-thread handshake: start, return value, thread-end notice on
// the app thread, self-destruction, and waits that must not hang at shutdown.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "net/app_thread.h"
#include "net/reactor.h"
#include "net/thread.h"
#include "support/test_support.h"

namespace mk {
namespace {

// When set, a thread that starts another thread is held right after the start until the
// new thread has run to its end: the creator continues only then.
std::atomic<bool> g_hold_creator{false};

}  // namespace
}  // namespace mk

// Every thread of this test program is started through here (std::thread included);
// inert unless a test arms g_hold_creator_until.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  const bool hold = mk::g_hold_creator.load();
  const int before = hold ? mk::test::ThreadCount() : 0;
  const int rc = real(thread, attr, start, arg);
  if (hold && rc == 0) mk::test::WaitFor([&] { return mk::test::ThreadCount() <= before; });
  return rc;
}

namespace mk {
namespace {

using test::RunUntil;

class AppThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { SetAppReactor(&app_); }
  void TearDown() override { SetAppReactor(nullptr); }
  Reactor& app_ = Reactor::ForThisThread();
  const std::thread::id app_thread_id_ = std::this_thread::get_id();
};

class CountingThread : public TThread {
 public:
  std::atomic<int> runs{0};
  std::atomic<bool> past_terminate{false};

 protected:
  void Execute() override {
    ++runs;
    SetReturnValue(42);
  }
  void DoTerminate() override {
    TThread::DoTerminate();
    past_terminate = true;
  }
};

TEST(TThread, RunsOnlyAfterStartAndOnceAndReturnsItsValue) {
  CountingThread t;
  EXPECT_FALSE(t.Started());
  EXPECT_EQ(t.runs, 0);
  t.Start();
  t.Start();  // a second start does nothing
  EXPECT_EQ(t.WaitFor(), 42);
  EXPECT_EQ(t.ReturnValue(), 42);
  EXPECT_TRUE(t.Finished());
  EXPECT_EQ(t.runs, 1);
}

TEST_F(AppThreadTest, OnTerminateRunsOnTheAppThreadWhileTheThreadWaits) {
  CountingThread t;
  int notices = 0;
  t.OnTerminate = [&](TThread* sender) {
    ++notices;
    EXPECT_EQ(sender, &t);
    EXPECT_EQ(std::this_thread::get_id(), app_thread_id_);
    EXPECT_TRUE(sender->Finished());
    EXPECT_FALSE(t.past_terminate);  // the thread is still waiting for this handler
  };
  t.Start();
  ASSERT_TRUE(RunUntil(app_, [&] { return notices > 0; }));
  EXPECT_EQ(t.WaitFor(), 42);
  EXPECT_TRUE(t.past_terminate);
  EXPECT_EQ(notices, 1);
}

class SelfFreeingThread : public TThread {
 public:
  explicit SelfFreeingThread(std::atomic<int>* destroyed) : destroyed_(destroyed) { FreeOnTerminate = true; }
  ~SelfFreeingThread() override { ++*destroyed_; }

 protected:
  void Execute() override {}

 private:
  std::atomic<int>* destroyed_;
};

TEST_F(AppThreadTest, FreeOnTerminateThreadDeletesItselfAfterTheNotice) {
  // Threads that end at once, so that the end races with the return from Start.
  constexpr int kThreads = 50;
  const int threads_before = test::BaselineThreadCount();
  std::atomic<int> destroyed{0};
  int notices = 0;
  for (int i = 0; i < kThreads; ++i) {
    auto* t = new SelfFreeingThread(&destroyed);
    if (i % 2 == 0) t->OnTerminate = [&](TThread*) { ++notices; };
    t->Start();
  }
  EXPECT_TRUE(RunUntil(app_, [&] { return destroyed == kThreads; }));
  EXPECT_EQ(notices, kThreads / 2);
  // The detached threads run out on their own; none may outlive the test.
  EXPECT_TRUE(test::WaitFor([&] { return test::ThreadCount() <= threads_before; }));
}

TEST(TThread, FreeOnTerminateThreadMayEndBeforeStartReturns) {
  // The thread is done, and its object deleted, before Start gets back from creating it;
  // Start must not touch the object after that.
  const int threads_before = test::BaselineThreadCount();
  std::atomic<int> destroyed{0};
  auto* t = new SelfFreeingThread(&destroyed);
  g_hold_creator = true;
  t->Start();
  g_hold_creator = false;
  EXPECT_EQ(destroyed, 1);
  EXPECT_LE(test::ThreadCount(), threads_before);
}

class ReusableThread : public TThread {
 public:
  explicit ReusableThread(std::function<void()> body) : body_(std::move(body)) {
    FreeOnTerminate = true;
    Reusable = true;
  }

 protected:
  void Execute() override { body_(); }

 private:
  std::function<void()> body_;
};

TEST(TThread, AReusableThreadServesTheNextOneWithNothingOfTheLastOwnerLeft) {
  std::atomic<bool> first_done{false}, second_done{false}, leftover_ran{false};
  pthread_t first_id{}, second_id{};
  Reactor* first_reactor = nullptr;
  Reactor* second_reactor = nullptr;
  std::shared_ptr<Mailbox> first_mailbox;
  (new ReusableThread([&] {
    first_id = pthread_self();
    Reactor& reactor = Reactor::ForThisThread();
    first_reactor = &reactor;
    first_mailbox = reactor.GetMailbox();
    // Left behind, as a session leaves a timer or a posted task whose object is gone.
    reactor.RunAfter(50, [&] { leftover_ran = true; });
    reactor.Post([&] { leftover_ran = true; });
    reactor.PostQuit();
    first_done = true;
  }))->Start();
  ASSERT_TRUE(test::WaitFor([&] { return first_done && TThread::ParkedThreads() >= 1; }));
  (new ReusableThread([&] {
    second_id = pthread_self();
    Reactor& reactor = Reactor::ForThisThread();
    second_reactor = &reactor;
    // The old mailbox takes nothing for the new owner.
    EXPECT_FALSE(first_mailbox->Post([&] { leftover_ran = true; }));
    bool quit = false;
    reactor.RunAfter(200, [&] { quit = true; });
    while (!quit) EXPECT_FALSE(reactor.RunOnce(-1)) << "a quit request of the last owner";
    second_done = true;
  }))->Start();
  ASSERT_TRUE(test::WaitFor([&] { return second_done.load(); }));
  EXPECT_TRUE(pthread_equal(first_id, second_id));
  EXPECT_EQ(first_reactor, second_reactor);
  EXPECT_FALSE(leftover_ran);
}

TEST_F(AppThreadTest, RunOnAppThreadAndWaitRunsThere) {
  std::thread::id ran_on;
  std::atomic<int> result{-1};
  std::thread worker([&] { result = RunOnAppThreadAndWait([&] { ran_on = std::this_thread::get_id(); }) ? 1 : 0; });
  EXPECT_TRUE(RunUntil(app_, [&] { return result >= 0; }));
  worker.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // On the app thread itself it runs at once.
  bool inline_run = false;
  EXPECT_TRUE(RunOnAppThreadAndWait([&] { inline_run = true; }));
  EXPECT_TRUE(inline_run);
}

TEST(AppThread, WaitEndsWithFalseWhenTheAppReactorGoesWithTheTaskUnrun) {
  auto app = std::make_unique<Reactor>();
  SetAppReactor(app.get());
  std::atomic<bool> ran{false};
  std::promise<bool> outcome;
  std::future<bool> result = outcome.get_future();
  std::thread worker([&] { outcome.set_value(RunOnAppThreadAndWait([&] { ran = true; })); });

  // The post has arrived once the app reactor's fd turns readable; it never runs.
  EXPECT_TRUE(test::WaitFor([&] {
    pollfd p{app->Fd(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }));
  SetAppReactor(nullptr);
  app.reset();

  const bool ended = result.wait_for(test::kWait) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the waiting thread hangs";
  if (!ended) {
    worker.detach();
    return;
  }
  worker.join();
  EXPECT_FALSE(result.get());
  EXPECT_FALSE(ran);
}

TEST(AppThread, WaitIsRefusedWhenTheAppReactorIsAlreadyGone) {
  auto app = std::make_unique<Reactor>();
  SetAppReactor(app.get());
  app.reset();  // gone, but still registered
  std::atomic<int> result{-1};
  std::thread worker([&] { result = RunOnAppThreadAndWait([] {}) ? 1 : 0; });
  worker.join();
  SetAppReactor(nullptr);
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace mk
