// The proxy list file is the user's too: a list put in its place while the agent runs is
// taken at exit, not overwritten; one that cannot be read is left alone.
#include <filesystem>
#include <memory>

#include "support/agent_test_support.h"

namespace mk {
namespace {

class AgentListFileTest : public testing::AgentInTempDir {
 protected:
  TAgent& Start() {
    TAgent& agent = AgentInTempDir::Start();
    prompt_->messages.clear();  // what start-up had to say
    return agent;
  }
  // Replaced the way a file manager or `cp` does it: written over in place.
  static void UserWrites(const std::string& text) { Write("plist.dat", text); }
};

constexpr const char* kOwnRow = "10.0.0.1\t8080\t2026-12-14 12:00:00\tYes\tYES\t00:00:01\t2026-12-14 12:00:00\r\n";

TEST_F(AgentListFileTest, AListPutInPlaceWhileTheAgentRunsIsTakenAtExitWithTheVerdictsTheAgentHad) {
  struct Case {
    const char* name;
    const char* at_start;  // null: no list file at start
    const char* expected;
  } cases[] = {
      {"a list replaced", kOwnRow,
       // The user's proxies in the user's order; the proxy both had keeps the agent's verdict.
       "10.0.0.2\t3128\t\t\t\t\r\n"
       "10.0.0.1\t8080\t2026-12-14 12:00:00\tYes\tYES\t00:00:01\t2026-12-14 12:00:00\r\n"},
      {"a list where there was none", nullptr,
       "10.0.0.2\t3128\t\t\t\t\r\n"
       "10.0.0.1\t8080\t\t\t\t\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove("plist.dat");
    if (c.at_start != nullptr) Write("plist.dat", c.at_start);
    TAgent& agent = Start();
    UserWrites("# from a forum\n10.0.0.2:3128\n10.0.0.1 8080\n");
    agent.Quit();
    EXPECT_EQ(Read("plist.dat"), c.expected);
    ASSERT_EQ(prompt_->messages.size(), 1u);
    EXPECT_EQ(prompt_->messages[0],
              "The proxy list \"plist.dat\" was changed on disk while the agent ran: its 2 proxies are now the list "
              "(this agent's own verdicts kept for the proxies it knew)");
    agent_.reset();
  }
}

TEST_F(AgentListFileTest, AnUnchangedOrRemovedListFileIsSavedWithoutAWord) {
  for (bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed" : "unchanged");
    Write("plist.dat", kOwnRow);
    TAgent& agent = Start();
    agent.ProxyList.AddEntry("10.0.0.2", "3128");
    if (removed) std::filesystem::remove("plist.dat");
    agent.Quit();
    EXPECT_EQ(Read("plist.dat"), std::string(kOwnRow) + "10.0.0.2\t3128\t\t\t\t\r\n");
    EXPECT_EQ(prompt_->messages, std::vector<std::string>{});
    agent_.reset();
  }
}

TEST_F(AgentListFileTest, AChangedListFileThatCannotBeReadIsLeftAloneAndTheAgentsListGoesBesideIt) {
  Write("plist.dat", kOwnRow);
  TAgent& agent = Start();
  std::filesystem::remove("plist.dat");
  std::filesystem::create_directory("plist.dat");
  agent.Quit();
  EXPECT_TRUE(std::filesystem::is_directory("plist.dat"));
  EXPECT_EQ(Read("plist.dat.agent"), kOwnRow);
  ASSERT_FALSE(prompt_->messages.empty());
  EXPECT_EQ(prompt_->messages[0],
            "The proxy list \"plist.dat\" was changed on disk but cannot be read (Is a directory): it is left as it "
            "is; the agent's list (1 proxy, 1 working) went to \"plist.dat.agent\"");
}

}  // namespace
}  // namespace mk
