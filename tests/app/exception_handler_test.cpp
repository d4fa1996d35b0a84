/*
 * Checks that a reactor with the app's exception handler installed turns a throwing posted task or
 * timer into a prompt message and a log entry, and still runs work posted afterwards.
 */
#include <chrono>
#include <stdexcept>

#include "app/exception_log.h"
#include "support/app_test_support.h"
#include "net/reactor.h"

namespace mk {
namespace {

class AppExceptionHandlerTest : public testing::InTempDir {
 protected:
  // Runs rounds until `done` holds; bounded so a broken loop fails instead of hanging.
  template <typename Done>
  static bool RunUntil(Reactor& reactor, Done done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) reactor.RunOnce(10);
    return done();
  }
};

TEST_F(AppExceptionHandlerTest, AThrowingTaskOrTimerIsLoggedAndShownAndTheLoopGoesOn) {
  Reactor reactor;
  InstallAppExceptionHandler(reactor);
  reactor.Post([] { throw std::runtime_error("task failed"); });
  reactor.RunAfter(1, [] { throw std::logic_error("timer failed"); });
  ASSERT_TRUE(RunUntil(reactor, [&] { return prompt_->messages.size() == 2; }));
  EXPECT_EQ(prompt_->messages, (std::vector<std::string>{"task failed", "timer failed"}));

  std::string log = Read(kExceptionLogFile);
  // Each message is matched between CRLF pairs, so it must stand on a line of its own in the log.
  EXPECT_NE(log.find("\r\ntask failed\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\r\ntimer failed\r\n"), std::string::npos) << log;

  bool later_ran = false;
  reactor.Post([&] { later_ran = true; });
  EXPECT_TRUE(RunUntil(reactor, [&] { return later_ran; }));
}

}  // namespace
}  // namespace mk
