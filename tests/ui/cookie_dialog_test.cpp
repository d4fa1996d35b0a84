#include "ui/cookie_dialog.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/mount.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "app/agent.h"
#include "common/prompt.h"
#include "common/settings.h"
#include "engine/cookie_filter.h"
#include "engine/cookie_log.h"
#include "net/app_thread.h"
#include "net/reactor.h"
#include "ui/application.h"
#include "ui/edit_rule_dialog.h"
#include "ui/main_window.h"
#include "ui/reactor_bridge.h"
#include "ui_test_bed.h"

namespace mk {
namespace {

// Keeps what the dialogs tell the user; a test reads it instead of hunting for boxes.
class RecordingPrompt : public PromptPort {
 public:
  QStringList messages;     // plain messages
  QStringList information;  // information boxes
  void Message(const std::string& t) override { messages << QString::fromStdString(t); }
  void Information(const std::string& t) override { information << QString::fromStdString(t); }
  void Warning(const std::string& t) override { messages << QString::fromStdString(t); }
  void AskYesNo(const std::string&, std::function<void(PromptAnswer)> a) override { a(PromptAnswer::No); }
  void AskYesCancel(const std::string&, std::function<void(PromptAnswer)> a) override { a(PromptAnswer::Cancel); }
  void OpenUrl(const std::string&) override {}
  void Beep() override {}
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// "site|status" per row, the way the list shows them.
QStringList RuleRows(QTreeWidget* list) {
  QStringList rows;
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    rows << list->topLevelItem(i)->text(0) + "|" + list->topLevelItem(i)->text(1);
  return rows;
}

}  // namespace

// Each test runs in a fresh working directory with fresh settings, an empty cookie log
// and empty published rules; the app thread's reactor is driven by Qt's loop as in the
// program, so rows from session threads arrive as they would there.
class CookieDialogTest : public QObject {
  Q_OBJECT

 private:
  std::optional<UiTestBed> bed_;
  std::shared_ptr<RecordingPrompt> prompt_;
  TLineList rule_lines_;
  std::unique_ptr<Tfrm_cookie> dialog_;

  // The rule lines as start-up loads them.
  void StartWithRuleFile(const std::string& text) {
    WriteFile(kCookieRulesFile, text);
    QVERIFY(LoadLines(rule_lines_, kCookieRulesFile));
    PublishCookieRules(rule_lines_);
  }

  QTreeWidget* Rules() const { return dialog_->findChild<QTreeWidget*>("ListView1"); }
  QTreeWidget* Log() const { return dialog_->findChild<QTreeWidget*>("ListView2"); }
  QPushButton* Button(const char* name) const { return dialog_->findChild<QPushButton*>(name); }
  Tfrm_editrule& Editor() const { return dialog_->EditRuleDialog(); }
  QAction* MenuItem(const char* menu, const QString& text) const {
    for (QAction* action : dialog_->findChild<QMenu*>(menu)->actions())
      if (action->text().remove('&') == text) return action;
    return nullptr;
  }

  // Fills in the open rule editor and presses one of its buttons.
  void Answer(const QString& site, int permission, const char* button) {
    QVERIFY(Editor().isVisible());
    Editor().SiteEdit()->setText(site);
    Editor().StatusList()->setCurrentIndex(permission);
    Editor().findChild<QPushButton*>(button)->click();
    if (!Editor().isVisible()) return;
    // "Invalid Input" leaves the editor open with what was typed.
    QCOMPARE(Editor().SiteEdit()->text(), site);
    Editor().findChild<QPushButton*>("btn_cancel")->click();
    QVERIFY(!Editor().isVisible());
  }

  void AddRule(const QString& site, int permission) {
    Button("btn_add")->click();
    Answer(site, permission, "btn_apply");
  }

  static void DoubleClick(QTreeWidget* list, int row) {
    QRect rect = list->visualItemRect(list->topLevelItem(row));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, rect.center());
  }

  // MayReadCookie and MaySetCookie as a session thread sees them.
  static std::pair<bool, bool> SessionDecisions(const std::string& host) {
    std::pair<bool, bool> decisions;
    std::thread session([&] { decisions = {MayReadCookie(host), MaySetCookie(host)}; });
    session.join();
    return decisions;
  }

 private Q_SLOTS:
  void init() {
    bed_.emplace();
    PublishSettings();
    prompt_ = std::make_shared<RecordingPrompt>();
    SetPromptPort(prompt_);
    SetCookieLogGate(nullptr);
    CookieLog().Clear();
    EditedRule() = EditedCookieRule{};
    rule_lines_ = TLineList{};
    PublishCookieRules(rule_lines_);
    dialog_ = std::make_unique<Tfrm_cookie>(rule_lines_);
  }

  void cleanup() {
    dialog_.reset();
    CookieLog().Clear();
    PublishCookieRules(TLineList{});
    bed_.reset();
  }

  void CaptionsAndControls() {
    dialog_->show();
    QCOMPARE(dialog_->windowTitle(), QString("Murkeler - Cookie Control"));
    QVERIFY(!dialog_->isModal());
    auto* pages = dialog_->findChild<QTabWidget*>();
    QCOMPARE(pages->count(), 2);
    QCOMPARE(pages->tabText(0), QString("Cookie Rules"));
    QCOMPARE(pages->tabText(1), QString("Cookie Log"));

    struct Box {
      const char* name;
      const char* caption;
      bool bold;
    } boxes[] = {{"chk_usecc", "Enable Cookie Rules", false},
                 {"chk_blockrest", "Block the rest (default)", true},
                 {"chk_log_cookies", "Enable Cookie Log", false}};
    for (const Box& box : boxes) {
      auto* check = dialog_->findChild<QCheckBox*>(box.name);
      QVERIFY2(check != nullptr, box.name);
      QCOMPARE(check->text(), QString(box.caption));
      QCOMPARE(check->font().bold(), box.bold);
    }
    struct Caption {
      const char* name;
      const char* text;
    } buttons[] = {{"btn_add", "Add Rule"},      {"btn_edit", "Edit Rule"},    {"btn_del", "Del Rule"},
                   {"btn_make", "Make to Rule"}, {"btn_show", "Show Content"}, {"btn_ok", "OK"},
                   {"btn_cancel", "Cancel"}};
    for (const Caption& button : buttons) {
      QVERIFY2(Button(button.name) != nullptr, button.name);
      QCOMPARE(Button(button.name)->text(), QString(button.text));
    }

    auto headers = [](QTreeWidget* list) {
      QStringList texts;
      for (int i = 0; i < list->columnCount(); ++i) texts << list->headerItem()->text(i);
      return texts;
    };
    QCOMPARE(headers(Rules()), (QStringList{"Site", "Status"}));
    QCOMPARE(Rules()->selectionMode(), QAbstractItemView::ExtendedSelection);
    QCOMPARE(headers(Log()), (QStringList{"Site", "Action", "Status", "Time", "Content"}));
    QVERIFY(Log()->isColumnHidden(4));
    for (int column = 0; column < 4; ++column) QVERIFY(!Log()->isColumnHidden(column));

    auto items = [this](const char* menu) {
      QStringList texts;
      for (QAction* action : dialog_->findChild<QMenu*>(menu)->actions()) texts << action->text().remove('&');
      return texts;
    };
    QCOMPARE(items("PopupMenu1"), (QStringList{"Add Rule", "Edit Rule", "Del Rule"}));
    QCOMPARE(items("PopupMenu2"), (QStringList{"Make to Rule", "Show Content"}));

    Tfrm_editrule& editor = Editor();
    QCOMPARE(editor.windowTitle(), QString("Edit Cookie Rule"));
    QStringList labels;
    for (QLabel* label : editor.findChildren<QLabel*>()) labels << label->text();
    QCOMPARE(labels, (QStringList{"Site", "Rule"}));
    QCOMPARE(editor.SiteEdit()->objectName(), QString("edit_site"));
    QCOMPARE(editor.StatusList()->objectName(), QString("cb_status"));
    QStringList permissions;
    for (int i = 0; i < editor.StatusList()->count(); ++i) permissions << editor.StatusList()->itemText(i);
    QCOMPARE(permissions, (QStringList{"Full Permission", "Read Permission", "Write Permission"}));
    auto* apply = editor.findChild<QPushButton*>("btn_apply");
    QCOMPARE(apply->text(), QString("Apply"));
    QVERIFY(apply->isDefault());
    QCOMPARE(editor.findChild<QPushButton*>("btn_cancel")->text(), QString("Cancel"));
  }

  // The list shows the loaded lines with a known code as its text, an unknown code
  // (here 7, or none) as a row without status, and leaves out lines whose site is blank.
  // The check boxes show the settings and change them, for the sessions too, at once.
  void ShowListsTheRuleLinesAndTheSettings() {
    StartWithRuleFile("b.org\t1\r\n a.com\t0\r\n\t2\r\n   \t0\r\nc.net\t7\r\nd.net\r\ne.com\t2\r\n");
    Settings().log_cookies = true;
    Settings().use_cc = false;
    dialog_->show();
    QCOMPARE(RuleRows(Rules()), (QStringList{" a.com|Full Permission", "b.org|Read Permission", "c.net|", "d.net|",
                                             "e.com|Write Permission"}));
    auto* usecc = dialog_->findChild<QCheckBox*>("chk_usecc");
    auto* blockrest = dialog_->findChild<QCheckBox*>("chk_blockrest");
    auto* log_cookies = dialog_->findChild<QCheckBox*>("chk_log_cookies");
    QVERIFY(log_cookies->isChecked());
    QVERIFY(!usecc->isChecked());
    QVERIFY(blockrest->isChecked());

    usecc->click();
    blockrest->click();
    log_cookies->click();
    QVERIFY(Settings().use_cc && !Settings().blockrest && !Settings().log_cookies);
    auto published = SettingsSnapshot().Get();
    QVERIFY(published->use_cc && !published->blockrest && !published->log_cookies);
  }

  // What the rule editor's answer does to the list, and where the next "Add Rule" starts:
  // with an empty site and the permission chosen last.
  void AddRuleOutcomes_data() {
    QTest::addColumn<QString>("site");
    QTest::addColumn<int>("permission");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<int>("next_permission");
    QTest::newRow("apply") << "example.com" << 2 << "btn_apply" << QStringList{"example.com|Write Permission"}
                           << QStringList{} << 2;
    QTest::newRow("cancel") << "example.com" << 1 << "btn_cancel" << QStringList{} << QStringList{} << 0;
    QTest::newRow("blank site") << " \t " << 1 << "btn_apply" << QStringList{} << QStringList{"Invalid Input"} << 0;
    QTest::newRow("empty site") << "" << 2 << "btn_apply" << QStringList{} << QStringList{"Invalid Input"} << 0;
    QTest::newRow("leading blank kept") << " example.com" << 1 << "btn_apply"
                                        << QStringList{" example.com|Read Permission"} << QStringList{} << 1;
  }
  void AddRuleOutcomes() {
    QFETCH(QString, site);
    QFETCH(int, permission);
    QFETCH(QString, button);
    QFETCH(QStringList, rows);
    QFETCH(QStringList, messages);
    QFETCH(int, next_permission);
    dialog_->show();
    EditedRule().site = "left over";
    Button("btn_add")->click();
    QVERIFY(Editor().isVisible());
    QCOMPARE(Editor().windowTitle(), QString("Add Cookie Rule"));
    QCOMPARE(Editor().windowModality(), Qt::WindowModal);
    QCOMPARE(Editor().SiteEdit()->text(), QString());
    QCOMPARE(Editor().StatusList()->currentIndex(), 0);
    Answer(site, permission, button.toLatin1().constData());
    QCOMPARE(RuleRows(Rules()), rows);
    QCOMPARE(prompt_->messages, messages);

    MenuItem("PopupMenu1", "Add Rule")->trigger();
    QVERIFY(Editor().isVisible());
    QCOMPARE(Editor().SiteEdit()->text(), QString());
    QCOMPARE(Editor().StatusList()->currentIndex(), next_permission);
    Editor().reject();
  }

  // "Edit Rule" by button, menu and double click takes the first selected row: its site,
  // and its permission (Full for a row without one); "Apply" rewrites the row, giving a
  // row without status one.
  void EditRuleRewritesTheTakenRow() {
    StartWithRuleFile("a.com\t1\r\nb.com\t7\r\nc.com\t2\r\n");
    dialog_->show();

    Button("btn_edit")->click();
    QCOMPARE(prompt_->messages, QStringList{"Select an entry first"});
    QVERIFY(!Editor().isVisible());

    DoubleClick(Rules(), 1);
    QCOMPARE(Editor().windowTitle(), QString("Edit Cookie Rule"));
    QCOMPARE(Editor().SiteEdit()->text(), QString("b.com"));
    QCOMPARE(Editor().StatusList()->currentIndex(), 0);
    Answer("b.org", 2, "btn_apply");
    QCOMPARE(RuleRows(Rules()),
             (QStringList{"a.com|Read Permission", "b.org|Write Permission", "c.com|Write Permission"}));

    // Several selected: the first in list order, whatever order they were selected in.
    Rules()->clearSelection();
    Rules()->topLevelItem(2)->setSelected(true);
    Rules()->topLevelItem(0)->setSelected(true);
    MenuItem("PopupMenu1", "Edit Rule")->trigger();
    QCOMPARE(Editor().SiteEdit()->text(), QString("a.com"));
    QCOMPARE(Editor().StatusList()->currentIndex(), 1);
    Answer(" a.net", 0, "btn_cancel");
    Button("btn_edit")->click();
    Answer(" a.net", 0, "btn_apply");
    QCOMPARE(RuleRows(Rules()),
             (QStringList{" a.net|Full Permission", "b.org|Write Permission", "c.com|Write Permission"}));
    QCOMPARE(prompt_->messages.size(), 1);
  }

  void DelRuleDeletesTheSelectedRows_data() {
    QTest::addColumn<QStringList>("sites");
    QTest::addColumn<QList<int>>("selected");
    QTest::addColumn<QString>("via");
    QTest::addColumn<QStringList>("remaining");
    QTest::addColumn<QStringList>("messages");
    const QStringList five{"a.com", "b.com", "c.com", "d.com", "e.com"};
    QTest::newRow("no rows") << QStringList{} << QList<int>{} << "button" << QStringList{}
                             << QStringList{"There are no entries you could remove!"};
    QTest::newRow("none selected") << five << QList<int>{} << "button" << five
                                   << QStringList{"Select some entries first!"};
    QTest::newRow("three selected") << five << QList<int>{0, 2, 4} << "button" << QStringList{"b.com", "d.com"}
                                    << QStringList{};
    QTest::newRow("three selected, pop-up menu")
        << five << QList<int>{4, 1, 2} << "menu" << QStringList{"a.com", "d.com"} << QStringList{};
  }
  void DelRuleDeletesTheSelectedRows() {
    QFETCH(QStringList, sites);
    QFETCH(QList<int>, selected);
    QFETCH(QString, via);
    QFETCH(QStringList, remaining);
    QFETCH(QStringList, messages);
    std::string file;
    for (const QString& site : sites) file += site.toStdString() + "\t0\r\n";
    StartWithRuleFile(file);
    dialog_->show();
    for (int row : selected) Rules()->topLevelItem(row)->setSelected(true);
    if (via == "menu") {
      MenuItem("PopupMenu1", "Del Rule")->trigger();
    } else {
      Button("btn_del")->click();
    }
    QStringList left;
    for (int i = 0; i < Rules()->topLevelItemCount(); ++i) left << Rules()->topLevelItem(i)->text(0);
    QCOMPARE(left, remaining);
    QCOMPARE(prompt_->messages, messages);
  }

  // "OK" writes a line per row with a site that is not blank, the site untrimmed, the code
  // only for a known permission. Loaded from a file, the lines are kept sorted and a line
  // equal to another but for letter case is dropped; without a file at start the list
  // keeps the order of the rows.
  void OkSavesTheRows_data() {
    QTest::addColumn<bool>("file_at_start");
    QTest::addColumn<QString>("saved");
    QTest::newRow("loaded from the file") << true << " lead.com\t1\r\nc.net\r\nz.org\t0\r\n";
    QTest::newRow("no file at start") << false << "z.org\t0\r\nc.net\r\n lead.com\t1\r\nZ.ORG\t0\r\n";
  }
  void OkSavesTheRows() {
    QFETCH(bool, file_at_start);
    QFETCH(QString, saved);
    if (file_at_start) {
      StartWithRuleFile("z.org\t0\r\nc.net\t7\r\n");
    } else {
      QVERIFY(!LoadLines(rule_lines_, kCookieRulesFile));
      rule_lines_.Add("z.org\t0");
      rule_lines_.Add("c.net\t7");
    }
    dialog_->show();
    AddRule(" lead.com", 1);
    // Blank-only sites cannot be typed; a row that has one anyway is not saved.
    Rules()->addTopLevelItem(new QTreeWidgetItem(QStringList{"   ", "Full Permission"}));
    AddRule("Z.ORG", 0);
    Button("btn_ok")->click();

    QVERIFY(!dialog_->isVisible());
    QCOMPARE(QString::fromStdString(ReadFile(kCookieRulesFile)), saved);
    QStringList lines;
    for (const std::string& line : rule_lines_.Lines()) lines << QString::fromStdString(line) + "\r\n";
    QCOMPARE(lines.join(""), saved);
    QVERIFY(prompt_->messages.isEmpty());
  }

  // Only "OK" hands the rules to the sessions, and they decide by them at once.
  void OkPublishesWhatSessionsUse() {
    dialog_->show();
    AddRule("r.com", 1);
    AddRule("w.com", 2);
    AddRule("f.com", 0);
    QCOMPARE(SessionDecisions("r.com"), std::make_pair(false, false));

    Button("btn_ok")->click();
    struct Case {
      const char* host;
      bool may_read, may_set;
    } cases[] = {{"r.com", true, false},
                 {"w.com", false, true},
                 {"f.com", true, true},
                 {"www.f.com", false, false},
                 {"F.com", false, false}};
    for (const Case& c : cases) QCOMPARE(SessionDecisions(c.host), std::make_pair(c.may_read, c.may_set));
  }

  // A file that cannot be written is reported; the sessions use the new rules anyway,
  // since the in-memory lines are replaced either way.
  void OkReportsASaveFailure() {
    std::filesystem::create_directory(kCookieRulesFile);
    dialog_->show();
    AddRule("r.com", 0);
    Button("btn_ok")->click();
    QCOMPARE(prompt_->messages, QStringList{"IO Err saving \"cookie_rules.dat\": Is a directory"});
    QVERIFY(!dialog_->isVisible());
    QCOMPARE(SessionDecisions("r.com"), std::make_pair(true, true));
  }

  // On a disk that is full (a small tmpfs, mounted in the sandbox's own mount namespace),
  // "Ok" says which file and why and the old rules stay whole; once there is room again the
  // next "Ok" saves them.
  void OkOnAFullDiskKeepsTheOldRulesAndTheNextOkSaves() {
    const std::filesystem::path disk = std::filesystem::current_path() / "disk";
    std::filesystem::create_directory(disk);
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
      QSKIP("mounting a tmpfs needs root in a mount namespace of its own (tests/e2e/sandbox.py)");
    struct Unmount {
      std::filesystem::path disk, back;
      ~Unmount() {
        std::filesystem::current_path(back);
        umount2(disk.c_str(), MNT_DETACH);
      }
    } unmount{disk, std::filesystem::current_path()};
    std::filesystem::current_path(disk);
    StartWithRuleFile("old.example\t0\r\n");
    {
      std::ofstream filler("filler", std::ios::binary);
      const std::string block(4096, '\0');
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
      }
    }
    dialog_->show();
    AddRule("new.example", 0);
    Button("btn_ok")->click();
    QCOMPARE(prompt_->messages, QStringList{"IO Err saving \"cookie_rules.dat\": No space left on device"});
    QCOMPARE(ReadFile(kCookieRulesFile), std::string("old.example\t0\r\n"));
    QCOMPARE(std::distance(std::filesystem::directory_iterator("."), std::filesystem::directory_iterator()), 2);

    std::filesystem::remove("filler");
    prompt_->messages.clear();
    dialog_->show();
    Button("btn_ok")->click();
    QVERIFY(prompt_->messages.isEmpty());
    QCOMPARE(ReadFile(kCookieRulesFile), std::string("new.example\t0\r\nold.example\t0\r\n"));
  }

  // "Cancel" drops what was done to the list (the next showing lists the rules again)
  // but not the check boxes, which acted when clicked.
  void CancelDropsListChangesButKeepsSettings() {
    StartWithRuleFile("a.com\t0\r\nb.com\t1\r\nc.com\t2\r\n");
    const std::string file = ReadFile(kCookieRulesFile);
    dialog_->show();
    const QStringList rows = RuleRows(Rules());
    Rules()->selectAll();
    Button("btn_del")->click();
    AddRule("d.com", 0);
    QCOMPARE(RuleRows(Rules()), QStringList{"d.com|Full Permission"});
    dialog_->findChild<QCheckBox*>("chk_log_cookies")->click();
    Button("btn_cancel")->click();
    QVERIFY(!dialog_->isVisible());

    QCOMPARE(ReadFile(kCookieRulesFile), file);
    QCOMPARE(rule_lines_.Count(), 3);
    QCOMPARE(SessionDecisions("d.com"), std::make_pair(false, false));
    QCOMPARE(SessionDecisions("a.com"), std::make_pair(true, true));
    dialog_->show();
    QCOMPARE(RuleRows(Rules()), rows);
    QVERIFY(Settings().log_cookies);
    QVERIFY(dialog_->findChild<QCheckBox*>("chk_log_cookies")->isChecked());
  }

  // "Make to Rule" takes the log row's site with Full Permission (its first sub-item is
  // the action, not a permission); "Show Content" shows the hidden column's text.
  void MakeToRuleAndShowContent() {
    CookieLog().Add({"h.example", "Read Cookie", "Denied", "10:11:12", " id=1; lang=de"});
    CookieLog().Add({"other.example", "Set Cookie", "Allowed", "10:11:13", " x=2; path=/"});
    dialog_->show();
    dialog_->ShowPage(Tfrm_cookie::Page::kLog);
    Button("btn_make")->click();
    Button("btn_show")->click();
    QCOMPARE(prompt_->messages, (QStringList{"Select an entry first", "Select an entry first"}));
    QVERIFY(!Editor().isVisible());

    EditedRule().permission = 2;
    Log()->topLevelItem(0)->setSelected(true);
    Button("btn_make")->click();
    QCOMPARE(Editor().SiteEdit()->text(), QString("h.example"));
    QCOMPARE(Editor().StatusList()->currentIndex(), 0);
    Answer("h.example", 0, "btn_apply");
    QCOMPARE(RuleRows(Rules()), QStringList{"h.example|Full Permission"});

    Log()->clearSelection();
    Log()->topLevelItem(1)->setSelected(true);
    MenuItem("PopupMenu2", "Make to Rule")->trigger();
    Answer("other.example", 1, "btn_cancel");
    QCOMPARE(Rules()->topLevelItemCount(), 1);

    DoubleClick(Log(), 1);
    MenuItem("PopupMenu2", "Show Content")->trigger();
    QCOMPARE(prompt_->information, (QStringList{" x=2; path=/", " x=2; path=/"}));
  }

  // The log page is a copy taken on show; while the dialog is visible, decisions made on
  // session threads are appended as they reach the app thread; once it is closed they
  // wait in the log for the next showing.
  void DecisionsWhileVisibleReachTheLogPage() {
    Settings().log_cookies = true;
    PublishSettings();
    CookieLog().Add({"early.example", "Read Cookie", "Allowed", "09:00:00", " a=0"});
    dialog_->show();
    QCOMPARE(Log()->topLevelItemCount(), 1);

    auto session_decides = [](const std::string& host) {
      std::thread session([&] { FilterResponseCookies("HTTP/1.0 200 OK\r\nSet-Cookie: s=1\r\n\r\n", host); });
      session.join();
    };
    session_decides("live.example");
    QTRY_COMPARE_WITH_TIMEOUT(Log()->topLevelItemCount(), 2, 10000);
    QTreeWidgetItem* row = Log()->topLevelItem(1);
    QCOMPARE(row->text(0), QString("live.example"));
    QCOMPARE(row->text(1), QString("Set Cookie"));
    QCOMPARE(row->text(2), QString("Denied"));
    QVERIFY(!row->text(3).isEmpty());
    QCOMPARE(row->text(4), QString(" s=1"));
    // The short columns show their texts whole.
    for (int column : {1, 2, 3})
      QVERIFY2(Log()->columnWidth(column) > Log()->fontMetrics().horizontalAdvance(row->text(column)),
               qPrintable(row->text(column)));

    Button("btn_cancel")->click();
    session_decides("late.example");
    QTRY_COMPARE_WITH_TIMEOUT(CookieLog().Rows().size(), size_t{3}, 10000);
    QCOMPARE(Log()->topLevelItemCount(), 2);
    dialog_->show();
    QCOMPARE(Log()->topLevelItemCount(), 3);
    QCOMPARE(Log()->topLevelItem(2)->text(0), QString("late.example"));
  }

  // Closing the dialog while a rule is being edited ends the edit unapplied: the rows it
  // belonged to are gone at the next showing.
  void ClosingEndsAnOpenEdit() {
    StartWithRuleFile("a.com\t0\r\n");
    dialog_->show();
    Rules()->topLevelItem(0)->setSelected(true);
    Button("btn_edit")->click();
    QVERIFY(Editor().isVisible());
    Editor().SiteEdit()->setText("changed.com");
    dialog_->hide();
    QVERIFY(!Editor().isVisible());
    dialog_->show();
    QCOMPARE(RuleRows(Rules()), QStringList{"a.com|Full Permission"});
  }

  // The main window's "Cookie Control" opens one dialog, not modally, over the agent's
  // rule lines.
  void MainWindowOpensTheDialog() {
    StartWithRuleFile("agent.example\t2\r\n");
    AppPaths paths;
    paths.store_file = bed_->FilePath("store.reg").toStdString();
    auto agent = std::make_unique<TAgent>(paths);
    agent->Create({}, "0");
    QVERIFY(agent->EngineStarted());
    QCOMPARE(agent->CookieRuleLines.Count(), 1);
    {
      Tfrm_main window(*agent, false);
      window.show();
      QAction* action = nullptr;
      for (QAction* a : window.findChildren<QAction*>())
        if (a->text().remove('&') == "Cookie Control") action = a;
      QVERIFY(action != nullptr);
      action->trigger();
      action->trigger();
      auto dialogs = window.findChildren<Tfrm_cookie*>();
      QCOMPARE(dialogs.size(), 1);
      QVERIFY(dialogs[0]->isVisible());
      QVERIFY(!dialogs[0]->isModal());
      QCOMPARE(RuleRows(dialogs[0]->findChild<QTreeWidget*>("ListView1")),
               QStringList{"agent.example|Write Permission"});
    }
    agent.reset();
    SetCookieLogGate(nullptr);
  }
};

}  // namespace mk

// The program's application class, so events are delivered as in the program.
int main(int argc, char** argv) {
  mk::TApplication app(argc, argv);
  mk::CookieDialogTest test;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&test, argc, argv);
}
#include "cookie_dialog_test.moc"
