#include "proxylist/list_commands.h"

#include "support/app_test_support.h"

namespace mk {
namespace {

// The address dialog as a user would answer it, later, when the test says so.
class ScriptedAddressDialog : public TAddressDialogPort {
 public:
  std::vector<std::pair<std::string, std::string>> shown;
  std::function<void(std::optional<AddressDialogAnswer>)> pending;
  void ShowAddressDialog(const std::string& addr, const std::string& port,
                         std::function<void(std::optional<AddressDialogAnswer>)> done) override {
    shown.emplace_back(addr, port);
    pending = std::move(done);
  }
  void Answer(std::optional<AddressDialogAnswer> answer) {
    ASSERT_TRUE(pending);
    auto done = std::move(pending);
    pending = nullptr;
    done(std::move(answer));
  }
};

class ScriptedFileDialog : public TFileDialogPort {
 public:
  std::vector<FileDialogOptions> opened, saved;
  std::function<void(std::optional<std::string>)> pending;
  void AskOpenFile(const FileDialogOptions& o, std::function<void(std::optional<std::string>)> done) override {
    opened.push_back(o);
    pending = std::move(done);
  }
  void AskSaveFile(const FileDialogOptions& o, std::function<void(std::optional<std::string>)> done) override {
    saved.push_back(o);
    pending = std::move(done);
  }
  void Answer(std::optional<std::string> path) {
    ASSERT_TRUE(pending);
    auto done = std::move(pending);
    pending = nullptr;
    done(std::move(path));
  }
};

class MemoryClipboard : public TClipboardPort {
 public:
  std::string text = "untouched";
  std::string GetText() override { return text; }
  void SetText(const std::string& t) override { text = t; }
};

class ListCommandsTest : public testing::InTempDir {
 protected:
  void Add(const std::string& addr, const std::string& port, const std::string& working = {}) {
    list.AddEntry(addr, port, working.empty() ? "" : "2024-05-01 10:00:00", working, working.empty() ? "" : "YES",
                  working.empty() ? "" : "00:00:02");
  }
  std::vector<std::string> Rows() const {
    std::vector<std::string> rows;
    for (int i = 0; i < list.Count(); ++i) rows.push_back(list.Entry(i).Addr + ":" + list.Entry(i).Port());
    return rows;
  }
  std::vector<std::string>& Messages() { return prompt_->messages; }

  TProxyList list;
  ScriptedAddressDialog dialog;
  ScriptedFileDialog files;
  MemoryClipboard clipboard;
  TProxyListCommands commands{list, dialog, files, clipboard};
};

TEST_F(ListCommandsTest, AddNewProxyEntryAnswers) {
  Add("1.2.3.4", "80");
  struct Case {
    std::optional<AddressDialogAnswer> answer;
    std::vector<std::string> rows;
    std::vector<std::string> messages;
  } cases[] = {
      {AddressDialogAnswer{"5.6.7.8", "3128"}, {"1.2.3.4:80", "5.6.7.8:3128"}, {}},
      {AddressDialogAnswer{"1.2.3.4", "80"}, {"1.2.3.4:80", "5.6.7.8:3128"}, {"This proxy entry already exists"}},
      {AddressDialogAnswer{"1.2.3.4", "8080"}, {"1.2.3.4:80", "5.6.7.8:3128", "1.2.3.4:8080"}, {}},
      {AddressDialogAnswer{"  ", "80"}, {"1.2.3.4:80", "5.6.7.8:3128", "1.2.3.4:8080"}, {"Invalid Input"}},
      {AddressDialogAnswer{"9.9.9.9", " "}, {"1.2.3.4:80", "5.6.7.8:3128", "1.2.3.4:8080"}, {"Invalid Input"}},
      // An IPv6 address in one spelling, whichever the user typed.
      {AddressDialogAnswer{"[2001:db8::1]", "8080"}, {"1.2.3.4:80", "5.6.7.8:3128", "1.2.3.4:8080", "2001:db8::1:8080"}, {}},
      {AddressDialogAnswer{"2001:DB8:0::1", "8080"},
       {"1.2.3.4:80", "5.6.7.8:3128", "1.2.3.4:8080", "2001:db8::1:8080"},
       {"This proxy entry already exists"}},
      {AddressDialogAnswer{"[2001:db8::1", "80"},
       {"1.2.3.4:80", "5.6.7.8:3128", "1.2.3.4:8080", "2001:db8::1:8080"},
       {"Invalid Input: \"[2001:db8::1\" is not an IPv6 address"}},
      {std::nullopt, {"1.2.3.4:80", "5.6.7.8:3128", "1.2.3.4:8080", "2001:db8::1:8080"}, {}},
  };
  for (const Case& c : cases) {
    Messages().clear();
    commands.AddNewProxyEntry();
    EXPECT_EQ(dialog.shown.back(), (std::pair<std::string, std::string>{"", ""}));
    dialog.Answer(c.answer);
    EXPECT_EQ(Rows(), c.rows) << (c.answer ? c.answer->addr : "cancel");
    EXPECT_EQ(Messages(), c.messages) << (c.answer ? c.answer->addr : "cancel");
  }
  EXPECT_EQ(list.Entry(1).State, csUntested);
  EXPECT_EQ(list.Entry(1).LastTest(), "");
}

TEST_F(ListCommandsTest, EditProxyPropertiesChangesTheSelectedRow) {
  commands.EditProxyProperties();
  EXPECT_EQ(Messages(), std::vector<std::string>{"Select an entry first"});
  EXPECT_TRUE(dialog.shown.empty());

  Add("1.2.3.4", "80", "Yes");
  Add("5.6.7.8", "3128", "Yes");
  Add("9.9.9.9", "1", "Yes");
  list.SetSelected(2, true);
  list.SetSelected(1, true);
  commands.EditProxyProperties();
  EXPECT_EQ(dialog.shown.back(), (std::pair<std::string, std::string>{"5.6.7.8", "3128"}));
  list.SortBy(siPort);  // rows move while the dialog is open; the answer finds its row
  dialog.Answer(AddressDialogAnswer{"5.6.7.8", "3129"});
  int row = list.FindEntryByAddr("5.6.7.8");
  EXPECT_EQ(list.Entry(row).Port(), "3129");
  // Another port is another proxy: the old results no longer say anything about it.
  EXPECT_EQ(list.Entry(row).SubItems, (std::array<std::string, 5>{"3129", "", "", "", ""}));
  EXPECT_EQ(list.Entry(row).State, csUntested);
  EXPECT_EQ(list.Entry(list.FindEntryByAddr("9.9.9.9")).State, csWorking);

  // Applying the same texts keeps the results.
  commands.EditProxyProperties();
  dialog.Answer(AddressDialogAnswer{dialog.shown.back().first, dialog.shown.back().second});
  EXPECT_EQ(list.Entry(list.FindEntryByAddr("9.9.9.9")).Working(), "Yes");
}

TEST_F(ListCommandsTest, AnEditAnswerThatWouldDuplicateOrLostItsRowChangesNothing) {
  Add("1.2.3.4", "80", "Yes");
  Add("5.6.7.8", "3128", "Yes");
  std::shared_ptr<const ProxyRows> before = list.Rows();

  list.SetSelected(1, true);
  commands.EditProxyProperties();
  dialog.Answer(AddressDialogAnswer{"1.2.3.4", "80"});
  EXPECT_EQ(Messages(), std::vector<std::string>{"This proxy entry already exists"});

  commands.EditProxyProperties();
  list.DeleteSelected();
  list.AddEntry("5.6.7.8", "3128");  // same texts, but not the row that was asked about
  before = list.Rows();
  dialog.Answer(AddressDialogAnswer{"7.7.7.7", "1"});
  EXPECT_EQ(list.Rows(), before);

  Messages().clear();
  list.SetSelected(0, true);
  commands.EditProxyProperties();
  dialog.Answer(AddressDialogAnswer{"", "1"});
  EXPECT_EQ(Messages(), std::vector<std::string>{"Invalid Input"});
  EXPECT_EQ(commands.EditAddr, "");  // what was typed stays in the dialog's variables
  EXPECT_EQ(list.Entry(0).Addr, "1.2.3.4");
}

TEST_F(ListCommandsTest, AnEditedRowUnderCheckIsUntestedAndAQueuedOneStaysQueued) {
  struct Case {
    CheckState before, after;
  } cases[] = {{csTesting, csUntested}, {csQueued, csQueued}, {csWorking, csUntested}};
  for (const Case& c : cases) {
    list.Clear();
    Add("1.2.3.4", "80", "Yes");
    list.SetCheckState(0, c.before);
    list.SetSelected(0, true);
    commands.EditProxyProperties();
    dialog.Answer(AddressDialogAnswer{"1.2.3.5", "80"});
    EXPECT_EQ(list.Entry(0).Addr, "1.2.3.5");
    EXPECT_EQ(list.Entry(0).State, c.after) << c.before;
    EXPECT_EQ(list.Entry(0).Working(), "");
  }
}

TEST_F(ListCommandsTest, DeleteProxyEntry) {
  commands.DeleteProxyEntry();
  Add("a", "1");
  Add("b", "1");
  Add("c", "1");
  commands.DeleteProxyEntry();
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"There are no entries you could remove!", "Select some entries first!"}));
  list.SetSelected(0, true);
  list.SetSelected(2, true);
  commands.DeleteProxyEntry();
  EXPECT_EQ(Rows(), std::vector<std::string>{"b:1"});
}

TEST_F(ListCommandsTest, SaveProxyList) {
  Add("a", "1", "Yes");
  commands.SaveProxyList();
  ASSERT_EQ(files.saved.size(), 1u);
  const FileDialogOptions& o = files.saved[0];
  EXPECT_EQ(o.title, "Save Proxy List");
  EXPECT_EQ(o.file_name, "test.dat");
  EXPECT_EQ(o.default_ext, "dat");
  EXPECT_EQ(o.filter, "Proxy List|*.dat");
  files.Answer("mine.dat");
  EXPECT_EQ(Read("mine.dat"), "a\t1\t2024-05-01 10:00:00\tYes\tYES\t00:00:02\r\n");
  EXPECT_EQ(Messages(), std::vector<std::string>{"Proxy List saved to mine.dat"});

  Messages().clear();
  commands.SaveProxyList();
  files.Answer("no-such-dir/mine.dat");
  // The failure alone: a "saved" after it would be false.
  EXPECT_EQ(Messages(), std::vector<std::string>{"IO Err saving \"no-such-dir/mine.dat\": No such file or directory"});

  Messages().clear();
  commands.SaveProxyList();
  files.Answer(std::nullopt);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(ListCommandsTest, LoadProxyListReplacesTheRowsOrKeepsThem) {
  Add("old", "1");
  Write("other.dat", "new\t2\t\tNo\r\n");
  commands.LoadProxyList();
  ASSERT_EQ(files.opened.size(), 1u);
  EXPECT_EQ(files.opened[0].filter, "Proxy List|*.dat");
  EXPECT_TRUE(files.opened[0].must_exist);
  files.Answer(std::nullopt);
  EXPECT_EQ(Rows(), std::vector<std::string>{"old:1"});

  commands.LoadProxyList();
  files.Answer("gone.dat");
  EXPECT_EQ(Rows(), std::vector<std::string>{"old:1"});
  EXPECT_EQ(Messages(), std::vector<std::string>{"IO Err loading \"gone.dat\""});

  commands.LoadProxyList();
  files.Answer("other.dat");
  EXPECT_EQ(Rows(), std::vector<std::string>{"new:2"});
  EXPECT_EQ(list.Entry(0).State, csInvalid);
}

TEST_F(ListCommandsTest, AnAnswerAfterTheWindowWentAwayIsDropped) {
  auto gone = std::make_unique<TProxyListCommands>(list, dialog, files, clipboard);
  gone->AddNewProxyEntry();
  gone.reset();
  dialog.Answer(AddressDialogAnswer{"1.2.3.4", "80"});
  EXPECT_EQ(list.Count(), 0);
}

TEST_F(ListCommandsTest, CopyAndCutMessages) {
  commands.CopyToClipboard();
  commands.CutToClipboard();
  Add("a", "1");
  commands.CopyToClipboard();
  commands.CutToClipboard();
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "There are no entries you could copy to clipboard",
                            "There are no entries you could copy to clipboard",
                            "There are no entries you could remove!",
                            "Select some entries first!",
                            "Select some entries first!",
                            "Select some entries first!",
                        }));
  EXPECT_EQ(clipboard.text, "untouched");
  EXPECT_EQ(list.Count(), 1);
}

TEST_F(ListCommandsTest, CutRowsPasteBackAsTheSameRows) {
  Add("1.2.3.4", "3128", "Yes");
  Add("keep", "1");
  Add("5.6.7.8", "80", "No");
  Add("9.9.9.9", "8080");
  list.SetSelected(0, true);
  list.SetSelected(2, true);
  list.SetSelected(3, true);
  ProxyRows cut = {list.Entry(0), list.Entry(2), list.Entry(3)};
  commands.CutToClipboard();
  EXPECT_EQ(clipboard.text,
            "1.2.3.4\t 3128 \t2024-05-01 10:00:00\tYes\tYES\t00:00:02\r\n"
            "5.6.7.8\t 80 \t2024-05-01 10:00:00\tNo\tYES\t00:00:02\r\n"
            "9.9.9.9\t 8080 \t\t\t\t\r\n");
  EXPECT_EQ(Rows(), std::vector<std::string>{"keep:1"});

  list.Clear();
  EXPECT_EQ(commands.PasteFromClipboard(), 3);
  EXPECT_EQ(*list.Rows(), cut);
  EXPECT_EQ(commands.PasteFromClipboard(), 0);  // all there already: skipped quietly
  EXPECT_EQ(list.Count(), 3);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(ListCommandsTest, PasteOfLooseLinesAddsThemAsOneChange) {
  Add("5.6.7.8", "3128");
  int notices = 0;
  list.Subscribe([&] { ++notices; });
  clipboard.text = "1.2.3.4:3128\r\n5.6.7.8\r\n\r\njunk line here\n";
  EXPECT_EQ(commands.PasteFromClipboard(), 2);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"5.6.7.8:3128", "1.2.3.4:3128", "junk:3128"}));
  EXPECT_EQ(notices, 1);
}

TEST_F(ListCommandsTest, APasteWithMalformedIPv6LinesAddsTheRestAndNamesThem) {
  Add("5.6.7.8", "3128");
  clipboard.text = "[2001:db8::1]:8080\r\n[2001:db8::1:8080\r\n2001:db8::2 81\r\n2001:db8::3:82\r\n";
  EXPECT_EQ(commands.PasteFromClipboard(), 2);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"5.6.7.8:3128", "2001:db8::1:8080", "2001:db8::2:81"}));
  EXPECT_EQ(Messages(), std::vector<std::string>{"2 pasted lines were left out: an IPv6 address is written "
                                                 "[address]:port\n\"[2001:db8::1:8080\"\n\"2001:db8::3:82\""});
}

TEST_F(ListCommandsTest, SelectCommands) {
  commands.SelectUntestedEntries();
  EXPECT_EQ(Messages(), std::vector<std::string>{"No entries found"});
  commands.SelectAll();  // no message on an empty list
  EXPECT_EQ(Messages().size(), 1u);

  Add("a", "1", "Yes");
  Add("b", "1");
  Add("c", "1", "No");
  Add("d", "1", "yes");  // a "Working" text that is no state: untested
  list.SetSelected(0, true);
  commands.SelectUntestedEntries();
  EXPECT_EQ(list.SelectedCount(), 3);
  EXPECT_TRUE(list.Selected(0));  // the others keep their selection
  EXPECT_FALSE(list.Selected(2));
  commands.SelectAll();
  EXPECT_EQ(list.SelectedCount(), 4);
}

TEST_F(ListCommandsTest, AColumnHeaderClickSortsByThatColumn) {
  Add("c", "9");
  Add("a", "8080");
  Add("b", "10");
  commands.ColumnClick("Port");
  EXPECT_EQ(commands.SortColumn, siPort);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"b:10", "a:8080", "c:9"}));
  commands.ColumnClick("Addr");
  commands.ColumnClick("Addr");
  EXPECT_EQ(commands.SortColumn, -1);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"a:8080", "b:10", "c:9"}));
  commands.ColumnClick("Speed");
  EXPECT_EQ(commands.SortColumn, siSpeed);
  // A view's header names columns by index; one beyond the columns changes nothing.
  commands.ColumnClickAt(1);
  EXPECT_EQ(commands.SortColumn, siPort);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"b:10", "a:8080", "c:9"}));
  for (int outside : {-1, 6}) {
    commands.ColumnClickAt(outside);
    EXPECT_EQ(commands.SortColumn, siPort);
  }
}

}  // namespace
}  // namespace mk
