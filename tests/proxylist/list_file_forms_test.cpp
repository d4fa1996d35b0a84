#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "support/app_test_support.h"
#include "proxylist/proxy_list.h"
#include "proxylist/proxy_list_file.h"

namespace mk {
namespace {

using Kind = TListLineReading::Kind;

TEST(ListLineForms, EachLineIsARowSkippedOrNamedAsUnreadable) {
  struct Case {
    std::string line;
    Kind kind;
    std::string addr, port;  // for a row
    std::string why;         // a part of the reason, for an unreadable line
  } cases[] = {
      // The forms lists come in.
      {"1.2.3.4:8080", Kind::kRow, "1.2.3.4", "8080", ""},
      {"  proxy.example.net:3128  ", Kind::kRow, "proxy.example.net", "3128", ""},
      {"1.2.3.4 8080", Kind::kRow, "1.2.3.4", "8080", ""},
      {" \t8080\t\tYes", Kind::kUnreadable, "", "", "no address"},  // the stored form needs its address
      {"http://1.2.3.4:8080", Kind::kRow, "1.2.3.4", "8080", ""},
      {"HTTP://1.2.3.4:8080/", Kind::kRow, "1.2.3.4", "8080", ""},
      {"http://proxy.example", Kind::kRow, "proxy.example", "80", ""},
      {"1.2.3.4:08080 # office", Kind::kRow, "1.2.3.4", "8080", ""},
      // Skipped without a word.
      {"", Kind::kSkipped, "", "", ""},
      {"   ", Kind::kSkipped, "", "", ""},
      {"# free proxies, 2024", Kind::kSkipped, "", "", ""},
      {"  #1.2.3.4:80", Kind::kSkipped, "", "", ""},
      // Named and dropped: none of these may become a row without a usable port.
      {"1.2.3.4", Kind::kUnreadable, "", "", "no port"},
      {"1.2.3.4:", Kind::kUnreadable, "", "", "no port"},
      {"1.2.3.4:http", Kind::kUnreadable, "", "", "\"http\" is not a port number"},
      {"1.2.3.4:0", Kind::kUnreadable, "", "", "not a port number"},
      {"1.2.3.4:65536", Kind::kUnreadable, "", "", "not a port number"},
      {"1.2.3.4 8080 US elite", Kind::kUnreadable, "", "", "more than an address and a port"},
      {"1.2.3.4:8080 US", Kind::kUnreadable, "", "", "text after the port"},
      {"socks5://1.2.3.4:1080", Kind::kUnreadable, "", "", "a socks5 proxy"},
      {"https://1.2.3.4:443", Kind::kUnreadable, "", "", "a https proxy"},
      {"http://user:secret@1.2.3.4:8080", Kind::kUnreadable, "", "", "user name and password"},
      {"http://1.2.3.4:8080/path", Kind::kUnreadable, "", "", "a path"},
      // IPv6: in brackets, or bare before a blank and the port; kept in one spelling.
      {"[2001:db8::1]:8080", Kind::kRow, "2001:db8::1", "8080", ""},
      {"[2001:DB8:0:0::1]:8080 # lab", Kind::kRow, "2001:db8::1", "8080", ""},
      {"[::1] 3128", Kind::kRow, "::1", "3128", ""},
      {"2001:db8::1 8080", Kind::kRow, "2001:db8::1", "8080", ""},
      {"http://[2001:db8::1]:8080/", Kind::kRow, "2001:db8::1", "8080", ""},
      {"http://[2001:db8::1]", Kind::kRow, "2001:db8::1", "80", ""},
      {"[2001:db8::1]", Kind::kUnreadable, "", "", "no port"},
      {"[2001:db8::1]:", Kind::kUnreadable, "", "", "is not [IPv6 address]:port"},
      {"[2001:db8::1:8080", Kind::kUnreadable, "", "", "is not [IPv6 address]:port"},
      {"[2001:db8::1]x:8080", Kind::kUnreadable, "", "", "is not [IPv6 address]:port"},
      {"[2001:db8::1]:8080 80", Kind::kUnreadable, "", "", "text after the port"},
      {"2001:db8::1:8080", Kind::kUnreadable, "", "", "written [address]:port"},  // which colon is the port's?
      {"[1.2.3.4]:8080", Kind::kUnreadable, "", "", "not an IPv6 address"},
      {"[fe80::1%eth0]:8080", Kind::kUnreadable, "", "", "not an IPv6 address"},
      {"[2001:db8::g]:8080", Kind::kUnreadable, "", "", "not an IPv6 address"},
      {"[2001:db8::1]:99999", Kind::kUnreadable, "", "", "not a port number"},
      {"<html>:80", Kind::kUnreadable, "", "", "not a host name or address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("line: \"" + c.line + "\"");
    TListLineReading got = ReadListLine(c.line);
    EXPECT_EQ(got.kind, c.kind) << got.why;
    if (c.kind == Kind::kRow) {
      EXPECT_EQ(got.entry.Addr, c.addr);
      EXPECT_EQ(got.entry.Port(), c.port);
      EXPECT_EQ(got.entry.State, csUntested);
      for (int i = siLastTest; i < kProxySubItemCount; ++i) EXPECT_EQ(got.entry.SubItems[static_cast<size_t>(i)], "");
    }
    if (c.kind == Kind::kUnreadable) {
      EXPECT_NE(got.why.find(c.why), std::string::npos) << got.why;
    }
  }
}

TEST(ListLineForms, TheStoredFormKeepsItsTextsAndRecoversAnAddressThatCarriesThePort) {
  // As written by the program: kept as it is, blanks and all.
  TListLineReading stored = ReadListLine(" a \t 81 \t2024-05-01 10:00:00\tYes\tYES\t00:00:02");
  ASSERT_EQ(stored.kind, Kind::kRow);
  EXPECT_EQ(stored.entry.Addr, " a ");
  EXPECT_EQ(stored.entry.Port(), " 81 ");
  EXPECT_EQ(stored.entry.State, csWorking);
  // "host:port" rows an earlier loader stored with an empty port become that proxy, and
  // keep their results.
  TListLineReading recovered = ReadListLine("1.2.3.4:3128\t\t2024-05-01 10:00:00\tNo\t-\t00:00:09");
  ASSERT_EQ(recovered.kind, Kind::kRow);
  EXPECT_EQ(recovered.entry.Addr, "1.2.3.4");
  EXPECT_EQ(recovered.entry.Port(), "3128");
  EXPECT_EQ(recovered.entry.Working(), "No");
  EXPECT_EQ(recovered.entry.State, csInvalid);
  // The same for an IPv6 proxy; one stored with brackets is read without them.
  TListLineReading v6 = ReadListLine("[2001:db8::1]:3128\t\t2024-05-01 10:00:00\tYes\tYES\t00:00:01");
  ASSERT_EQ(v6.kind, Kind::kRow);
  EXPECT_EQ(v6.entry.Addr, "2001:db8::1");
  EXPECT_EQ(v6.entry.Port(), "3128");
  EXPECT_EQ(ReadListLine("[2001:db8::1]\t3128\t\t\t\t").entry.Addr, "2001:db8::1");
  EXPECT_EQ(ReadListLine("2001:db8::1\t3128\t\t\t\t").entry.Addr, "2001:db8::1");
}

class ListFileFormsTest : public testing::InTempDir {};

TEST_F(ListFileFormsTest, APastedFileLoadsNamesItsBadLinesOnceAndSavesInTheStoredForm) {
  // A BOM, CR LF and LF mixed, comments, blanks, and two lines that are no proxy.
  Write("pasted.txt",
        "\xEF\xBB\xBF# my proxies\r\n"
        "10.0.0.1:8080\r\n"
        "\r\n"
        "10.0.0.2 3128\n"
        "10.0.0.3\n"
        "http://10.0.0.4:80/\r\n"
        "socks5://10.0.0.5:1080");
  TProxyList list;
  ASSERT_TRUE(list.LoadList("pasted.txt"));
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Entry(0).Addr + ":" + list.Entry(0).Port(), "10.0.0.1:8080");
  EXPECT_EQ(list.Entry(1).Addr + ":" + list.Entry(1).Port(), "10.0.0.2:3128");
  EXPECT_EQ(list.Entry(2).Addr + ":" + list.Entry(2).Port(), "10.0.0.4:80");

  ASSERT_EQ(prompt_->messages.size(), 1u);
  const std::string& message = prompt_->messages[0];
  EXPECT_NE(message.find("\"pasted.txt\": 2 lines could not be read"), std::string::npos) << message;
  EXPECT_NE(message.find("line 5: \"10.0.0.3\": no port"), std::string::npos) << message;
  EXPECT_NE(message.find("line 7: \"socks5://10.0.0.5:1080\": a socks5 proxy"), std::string::npos) << message;

  ASSERT_TRUE(list.SaveList("saved.dat"));
  EXPECT_EQ(Read("saved.dat"),
            "10.0.0.1\t8080\t\t\t\t\r\n"
            "10.0.0.2\t3128\t\t\t\t\r\n"
            "10.0.0.4\t80\t\t\t\t\r\n");
  prompt_->messages.clear();
  TProxyList again;
  ASSERT_TRUE(again.LoadList("saved.dat"));
  EXPECT_EQ(*again.Rows(), *list.Rows());
  EXPECT_TRUE(prompt_->messages.empty());
}

TEST_F(ListFileFormsTest, AFileOfGarbageNamesABoundedNumberOfLines) {
  std::string text;
  for (int i = 0; i < 25; ++i) text += "not a proxy line " + std::to_string(i) + "\n";
  Write("junk.txt", text);
  TProxyList list;
  ASSERT_TRUE(list.LoadList("junk.txt"));
  EXPECT_EQ(list.Count(), 0);
  ASSERT_EQ(prompt_->messages.size(), 1u);
  const std::string& message = prompt_->messages[0];
  EXPECT_NE(message.find("25 lines could not be read"), std::string::npos) << message;
  EXPECT_NE(message.find("line 10:"), std::string::npos) << message;
  EXPECT_EQ(message.find("line 11:"), std::string::npos) << message;
  EXPECT_NE(message.find("and 15 more"), std::string::npos) << message;
}

// A checked row as the checker leaves it: its results and this agent's own mark.
ProxyEntry Checked(const std::string& working, const std::string& anonymous, const std::string& speed) {
  ProxyEntry entry;
  entry.SubItems = {"", "2026-12-14 12:00:00", working, anonymous, speed};
  entry.Verified = "2026-12-14 12:00:00";
  return entry;
}

TEST(ListFileVerdicts, AreWrittenBesideTheUsersLinesAndEverythingElseStaysAsItWas) {
  // Comments, blanks, a line that is no proxy, mixed line ends, a byte order mark, a stored
  // line with a field of the user's after the seventh, an earlier verdict comment, and a
  // last line without its end.
  const std::string text =
      "\xEF\xBB\xBF# my proxies\r\n"
      "10.0.0.1:8080   # office\r\n"
      "\r\n"
      "10.0.0.2 3128\n"
      "10.0.0.3\n"
      "http://10.0.0.4:80/  # checked 2020-01-01 00:00:00  Working: No  Anonymous: -\r\n"
      "[2001:db8::1]\t1080\t2020-01-01 00:00:00\tYes\tYES\t00:00:01\t\tnote\r\n"
      "10.0.0.6:3128";
  const ProxyEntry yes = Checked("Yes", "YES", "00:00:02");
  const ProxyEntry no = Checked("No", "-", "00:00:01");
  // The fifth row's check was aborted: no verdict, its line stays.
  const std::vector<const ProxyEntry*> verdicts = {&yes, &no, &yes, &no, nullptr};
  const std::string written = WriteVerdictsBeside(text, verdicts);
  EXPECT_EQ(written,
            "\xEF\xBB\xBF# my proxies\r\n"
            "10.0.0.1:8080   # office  # checked 2026-12-14 12:00:00  Working: Yes  Anonymous: YES  Speed: 00:00:02\r\n"
            "\r\n"
            "10.0.0.2 3128  # checked 2026-12-14 12:00:00  Working: No  Anonymous: -  Speed: 00:00:01\n"
            "10.0.0.3\n"
            "http://10.0.0.4:80/  # checked 2026-12-14 12:00:00  Working: Yes  Anonymous: YES  Speed: 00:00:02\r\n"
            "[2001:db8::1]\t1080\t2026-12-14 12:00:00\tNo\t-\t00:00:01\t2026-12-14 12:00:00\tnote\r\n"
            "10.0.0.6:3128");

  // The list reader reads the same proxies and names the same line as before.
  const TListFileReading before = ReadListText(text), after = ReadListText(written);
  ASSERT_EQ(after.rows.size(), before.rows.size());
  for (size_t i = 0; i < before.rows.size(); ++i) {
    EXPECT_EQ(after.rows[i].Addr, before.rows[i].Addr) << i;
    EXPECT_EQ(after.rows[i].Port(), before.rows[i].Port()) << i;
  }
  ASSERT_EQ(after.dropped.size(), 1u);
  EXPECT_EQ(after.dropped[0].number, before.dropped[0].number);
  EXPECT_EQ(after.rows[3].Working(), "No");  // the stored line carries its result in its fields
  // A second check replaces its verdicts, it does not pile them up.
  EXPECT_EQ(WriteVerdictsBeside(written, verdicts), written);
}

TEST_F(ListFileFormsTest, AnImportAddsOnlyNewProxiesAndCountsTheRest) {
  TProxyList list;
  list.AddEntry("10.0.0.1", "8080");
  Write("more.txt",
        "10.0.0.1:8080\n"          // already in the list
        "10.0.0.2 3128\r\n"        // new
        "http://10.0.0.2:3128/\n"  // the same proxy again
        "# a comment\n"
        "not a proxy\n"
        "10.0.0.3\t80\t2026-12-14 12:00:00\tYes\tYES\t00:00:01\t2026-12-14 12:00:00\n");
  TProxyList::TImport result;
  ASSERT_EQ(list.ImportList("more.txt", result), 0);
  EXPECT_EQ(ImportSummary("more.txt", result), "imported more.txt: 2 proxies added, 2 already in the list, 1 line unreadable");
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Entry(1).Addr + ":" + list.Entry(1).Port(), "10.0.0.2:3128");
  // Another file's verdict orders the first checks but is not this agent's own.
  EXPECT_EQ(list.Entry(2).Working(), "Yes");
  EXPECT_FALSE(list.Entry(2).OwnVerdict());

  EXPECT_EQ(list.ImportList("missing.txt", result), ENOENT);
  EXPECT_EQ(list.ImportList(".", result), EISDIR);
  EXPECT_EQ(list.Count(), 3);
}

TEST_F(ListFileFormsTest, AFileChangedBySomeoneElseIsTakenWithTheOwnVerdictsOfTheProxiesInBoth) {
  TProxyList list;
  EXPECT_TRUE(list.ChangedOnDisk("plist.dat")) << "a file this list never read nor wrote";
  EXPECT_FALSE(list.LoadList("plist.dat"));  // not there: known as not there
  EXPECT_FALSE(list.ChangedOnDisk("plist.dat"));
  list.AddEntry("10.0.0.1", "8080");
  list.AddEntry("10.0.0.2", "3128");
  list.SetSubItem(0, siWorking, "Yes");
  list.SetCheckState(0, csWorking);
  list.SetVerified(0, "2026-12-14 12:00:00");
  ASSERT_TRUE(list.SaveList("plist.dat"));
  EXPECT_FALSE(list.ChangedOnDisk("plist.dat"));

  // The user copies another list over it (same size or not: another file).
  Write("users.txt", "10.0.0.9:80\n10.0.0.1:8080\n");
  std::filesystem::rename("users.txt", "plist.dat");
  EXPECT_TRUE(list.ChangedOnDisk("plist.dat"));
  ASSERT_EQ(list.ReloadKeepingOwnVerdicts("plist.dat"), 0);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Entry(0).Addr, "10.0.0.9");
  EXPECT_EQ(list.Entry(0).Working(), "");
  EXPECT_EQ(list.Entry(1).Addr, "10.0.0.1");
  EXPECT_EQ(list.Entry(1).Working(), "Yes");
  EXPECT_EQ(list.Entry(1).State, csWorking);
  EXPECT_TRUE(list.Entry(1).OwnVerdict());
  EXPECT_FALSE(list.ChangedOnDisk("plist.dat"));
}

}  // namespace
}  // namespace mk
