// The socket's asynchronous name lookup.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "net/twsocket.h"
#include "support/test_support.h"

namespace mk {
namespace {

using test::RunUntil;
using test::Settle;
using Strings = std::vector<std::string>;

class DnsTest : public ::testing::Test {
 protected:
  // Stores the code of every completion, so a test sees both how many came and which errors they
  // carried.
  void Attach(TCustomWSocket& s) {
    s.OnDnsLookupDone = [this](TCustomWSocket*, uint16_t e) { done_.push_back(e); };
  }
  // The test thread's reactor; Settle and RunUntil turn it so that posted completions are
  // delivered.
  Reactor& loop_ = Reactor::ForThisThread();
  std::vector<int> done_;
};

TEST_F(DnsTest, AddressIsAnsweredBeforeTheCallReturns) {
  // Either family, as its plain text (no brackets, the short IPv6 form).
  const struct {
    const char* given;
    const char* result;
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"127.1", "127.0.0.1"}, {"::1", "::1"}, {"[::1]", "::1"},
               {"2001:DB8:0:0::1", "2001:db8::1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    done_.clear();
    TWSocket s;
    Attach(s);
    s.DnsLookup(c.given);
    // A literal finishes inside DnsLookup itself, with code 0, before any loop round has run.
    EXPECT_EQ(done_, std::vector<int>{0});
    EXPECT_EQ(s.DnsResult(), c.result);
    EXPECT_EQ(s.DnsResultList(), Strings{c.result});
    // A later loop round must not bring a second completion for the same lookup.
    Settle(loop_);
    EXPECT_EQ(done_.size(), 1u);
  }
}

TEST_F(DnsTest, EmptyNameIsAnInvalidArgument) {
  TWSocket s;
  Attach(s);
  int errors = 0;
  s.OnError = [&](TCustomWSocket*) { ++errors; };
  // An empty name fails at once: OnError fires a single time, and both LastError and the
  // completion carry WSAEINVAL.
  s.DnsLookup("");
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(s.LastError(), WSAEINVAL);
  EXPECT_EQ(done_, std::vector<int>{WSAEINVAL});

  // With no OnError handler, the same failure is thrown as ESocketException instead. The inner
  // catch checks the text and rethrows, so EXPECT_THROW still sees the exception.
  s.OnError = nullptr;
  EXPECT_THROW(
      {
        try {
          s.DnsLookup("");
        } catch (const ESocketException& e) {
          EXPECT_STREQ(e.what(), "DNS lookup: invalid host name.");
          throw;
        }
      },
      ESocketException);
}

TEST_F(DnsTest, NameCompletesLaterOnTheSocketsOwnThread) {
  // The socket lives on a thread of its own; the lookup's completion must come back there.
  std::thread::id owner, completed_on;
  std::vector<int> errors;
  bool inside_call = false;
  std::string result;
  bool finished = false;
  std::thread worker([&] {
    owner = std::this_thread::get_id();
    Reactor& loop = Reactor::ForThisThread();
    TWSocket s;
    s.OnDnsLookupDone = [&](TCustomWSocket* x, uint16_t e) {
      completed_on = std::this_thread::get_id();
      errors.push_back(e);
      result = x->DnsResult();
    };
    s.DnsLookup("localhost");
    // Checked straight after the call: a name has to be looked up, so nothing may have completed
    // yet.
    inside_call = !errors.empty();
    // The worker turns its own reactor until the completion arrives; the result records whether
    // that happened in time.
    finished = RunUntil(loop, [&] { return !errors.empty(); });
  });
  worker.join();
  ASSERT_TRUE(finished);
  EXPECT_FALSE(inside_call);
  EXPECT_EQ(errors, std::vector<int>{0});
  EXPECT_EQ(result, "127.0.0.1");
  EXPECT_EQ(completed_on, owner);
}

TEST_F(DnsTest, UnknownNameReportsHostNotFoundAndClearsTheOldResult) {
  TWSocket s;
  Attach(s);
  // This lookup completes at once and leaves a result, so the failing lookup below has to clear
  // it.
  s.DnsLookup("127.0.0.1");  // an earlier result that must not survive
  done_.clear();
  s.DnsLookup("no-such-host.invalid");
  ASSERT_TRUE(RunUntil(loop_, [&] { return !done_.empty(); }));
  EXPECT_EQ(done_, std::vector<int>{WSAHOST_NOT_FOUND});
  EXPECT_EQ(s.DnsResult(), "");
  EXPECT_TRUE(s.DnsResultList().empty());
}

// One way of giving up a pending lookup. In every case but NewLookup nothing completes; there only
// the new literal completes, with 0.
struct AbandonCase {
  std::string name;
  std::function<void(std::unique_ptr<TWSocket>&)> abandon;
  std::vector<int> completions;  // what OnDnsLookupDone reports, in all
};

void PrintTo(const AbandonCase& c, std::ostream* os) { *os << c.name; }

class DnsAbandonTest : public DnsTest, public ::testing::WithParamInterface<AbandonCase> {};

TEST_P(DnsAbandonTest, AbandonedLookupNeverCompletes) {
  const AbandonCase& c = GetParam();
  // Taken before the lookup starts, so the wait below can tell when the lookup's thread has gone.
  const int threads = test::BaselineThreadCount();
  auto s = std::make_unique<TWSocket>();
  Attach(*s);
  s->DnsLookup("localhost");
  c.abandon(s);
  // Once the lookup thread is gone its result has been posted; the rounds below deliver
  // it if anything still would.
  ASSERT_TRUE(test::WaitFor([&] { return test::ThreadCount() <= threads; }));
  Settle(loop_);
  // Any completion of the abandoned lookup would appear here, after the thread has ended and the
  // loop has run.
  EXPECT_EQ(done_, c.completions);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, DnsAbandonTest,
    ::testing::Values(
        AbandonCase{"Cancel", [](std::unique_ptr<TWSocket>& s) { s->CancelDnsLookup(); }, {}},
        AbandonCase{"Abort", [](std::unique_ptr<TWSocket>& s) { s->Abort(); }, {}},
        AbandonCase{"Destroy", [](std::unique_ptr<TWSocket>& s) { s.reset(); }, {}},
        AbandonCase{"NewLookup", [](std::unique_ptr<TWSocket>& s) { s->DnsLookup("127.0.0.1"); }, {0}}),
    [](const ::testing::TestParamInfo<AbandonCase>& p) { return p.param.name; });

}  // namespace
}  // namespace mk
