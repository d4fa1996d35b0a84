// The proxy list window on the offscreen platform: header sorting, the clipboard
// commands, selection kept in one place, the address dialog, the commands' messages, and
// a check run against scripted proxies on the loopback as the window shows it.
#include "ui/list_window.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenuBar>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "app/agent.h"
#include "common/prompt.h"
#include "common/settings.h"
#include "net/app_thread.h"
#include "net/reactor.h"
#include "support/fake_proxies.h"
#include "support/recording_prompt.h"
#include "ui/application.h"
#include "ui/check_pictures.h"
#include "ui/main_window.h"
#include "ui/reactor_bridge.h"
#include "ui_test_bed.h"

namespace mk {
namespace {

using testing::RecordingPrompt;

// Upper bound in milliseconds for the QTRY waits that depend on real loopback sockets and the
// check engine's workers, such as proxies echoing, rows turning working, the status going idle,
// and cleanup waiting for running checks to end.
constexpr int kWaitMs = 10000;

}  // namespace

// Each test gets a fresh test bed, recording prompt, list and check engine from init(), and a
// window only when a helper first asks for one; cleanup() tears these down in the reverse order so
// nothing outlives what it refers to.
class ListWindowTest : public QObject {
  Q_OBJECT

 private:
  // Optional so init() can build a new bed for each test and cleanup() can destroy it last; it
  // also gives the temporary file paths used by the save, load and agent tests.
  std::optional<UiTestBed> bed_;
  // Installed as the prompt port in init(), so a command's messages land in its `messages` vector
  // in the order given, and tests compare that vector exactly.
  std::shared_ptr<RecordingPrompt> prompt_;
  // The check engine and the window both take this list by reference, so cleanup() resets it only
  // after both are gone.
  std::unique_ptr<TProxyList> list_;
  std::unique_ptr<TCheckEngine> checker_;
  // Null unless a test calls UseProxies(), which is why cleanup() checks it before releasing.
  std::unique_ptr<test::FakeProxies> proxies_;
  // Built lazily by Window(), so a test can fill the list first and the window starts out showing
  // those rows.
  std::unique_ptr<TForm1> window_;

  // Builds the window on first call from the fixture's list and engine, then shows and activates
  // it, because keyboard shortcuts reach only the active window; a failed activation only warns
  // here, and Key() verifies activation again before each key.
  TForm1& Window() {
    if (!window_) {
      window_ = std::make_unique<TForm1>(*list_, *checker_);
      window_->show();
      window_->activateWindow();
      if (!QTest::qWaitForWindowActive(window_.get())) qWarning("the list window did not become active");
    }
    return *window_;
  }
  // View() and Model() go through Window(), so calling either also creates the window.
  QTreeView* View() { return Window().ListView(); }
  QAbstractItemModel* Model() { return View()->model(); }

  // What the view shows of row `row`: its six texts of the list joined by '|'.
  QString Shown(int row) {
    QStringList cells;
    // Reads columns 0 up to but not including the sites column; for example, an entry with address
    // "a" and port "1" and nothing else reads "a|1||||".
    for (int c = 0; c < TProxyTableModel::kSitesColumn; ++c) cells << Model()->index(row, c).data().toString();
    return cells.join('|');
  }
  QStringList ShownRows() {
    QStringList rows;
    for (int r = 0; r < Model()->rowCount(); ++r) rows << Shown(r);
    return rows;
  }
  // The state a row's picture stands for, as the view shows it.
  CheckState ShownState(int row) {
    // No decoration means untested; otherwise the picture is compared pixel for pixel with each
    // state's picture, and one that matches none also counts as untested.
    const QVariant picture = Model()->index(row, 0).data(Qt::DecorationRole);
    if (!picture.isValid()) return csUntested;
    const QImage image = picture.value<QPixmap>().toImage();
    for (CheckState s : {csTesting, csWorking, csInvalid, csQueued})
      if (CheckStatePicture(s).toImage() == image) return s;
    return csUntested;
  }
  int CountShown(CheckState state) {
    int n = 0;
    for (int r = 0; r < Model()->rowCount(); ++r) n += ShownState(r) == state;
    return n;
  }
  // Sorted because selectedRows() lists rows in selection order, not row order.
  QList<int> SelectedRowsShown() {
    QList<int> rows;
    for (const QModelIndex& index : View()->selectionModel()->selectedRows()) rows << index.row();
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  void ClickRow(int row, Qt::KeyboardModifiers modifiers = {}) {
    // Clicks the centre of the row's first cell; pass Qt::ControlModifier to add the row to the
    // selection instead of replacing it.
    QRect rect = View()->visualRect(Model()->index(row, 0));
    QTest::mouseClick(View()->viewport(), Qt::LeftButton, modifiers, rect.center());
  }
  void ClickHeader(int column) {
    QHeaderView* header = View()->header();
    // The section's centre horizontally and the header's middle vertically, in header viewport
    // coordinates.
    QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
  }
  // Shortcuts reach the active window only; the offscreen platform does not give the
  // activation back when a dialog closes, as a window manager would.
  void Key(int key, Qt::KeyboardModifiers modifiers = {}) {
    // Reactivated before every key, because a dialog closed earlier in the test leaves no window
    // active on this platform.
    Window().activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&Window()));
    QTest::keyClick(View(), static_cast<Qt::Key>(key), modifiers);
  }
  static QString Clipboard() { return QGuiApplication::clipboard()->text(); }
  static void SetClipboard(const QString& text) { QGuiApplication::clipboard()->setText(text); }
  // Looks the label up by object name among the window's children.
  QString Label(const char* name) { return Window().findChild<QLabel*>(name)->text(); }
  // "Memo1" is the checking log's text box; its plain text joins the lines with '\n'.
  QString LogText() { return Window().findChild<QPlainTextEdit*>("Memo1")->toPlainText(); }

  // Replaces any earlier fakes with one scripted proxy per behaviour, and adds one loopback entry
  // per proxy with that proxy's port, so row i talks to proxy i.
  void UseProxies(const std::vector<test::ProxyBehaviour>& behaviours) {
    proxies_ = std::make_unique<test::FakeProxies>(behaviours);
    for (size_t i = 0; i < behaviours.size(); ++i) list_->AddEntry("127.0.0.1", std::to_string(proxies_->Port(i)));
  }

 private Q_SLOTS:
  // Runs before every test, so no list, selection, message or engine state carries over between
  // tests.
  void init() {
    bed_.emplace();
    prompt_ = std::make_shared<RecordingPrompt>();
    // The prompt is installed before the list and engine are built, so every message they give
    // during the test is recorded.
    SetPromptPort(prompt_);
    list_ = std::make_unique<TProxyList>();
    checker_ = std::make_unique<TCheckEngine>(*list_);
    // The test server on a loopback port of the system's choosing, and our address the
    // loopback one, so the scripted proxies can reach it.
    checker_->TestPort = "0";
    checker_->TestAddr = "127.0.0.1";
    // The engine's own addresses are taken as loopback only.
    checker_->LocalAddresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
    checker_->ProbeTunnels = false;
  }

  // Runs after every test, pass or fail: leftover dialogs go first, then the window, before the
  // stalled proxies are released so any running checks can end.
  void cleanup() {
    // Catches any dialog a failed test left open, such as an address or file dialog.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<QDialog*>(w) != nullptr) delete w;
    window_.reset();
    if (proxies_) proxies_->ReleaseAll();
    // The engine must have no check running before it is destroyed; releasing the proxies above is
    // what lets stalled checks finish.
    QTRY_VERIFY_WITH_TIMEOUT(checker_->RunningChecks() == 0, kWaitMs);
    // The engine goes before the proxies and the list, since its running checks use both.
    checker_.reset();
    proxies_.reset();
    list_.reset();
    bed_.reset();
  }

  // For each command: its menu, its caption with '&' removed, its shortcut text ("" for none), and
  // whether the same action also sits in the context menu.
  void MenusCarryEveryCommandWithItsShortcut() {
    struct Item {
      const char* menu;
      const char* caption;
      const char* shortcut;
      bool in_popup;
    } items[] = {
        {"File", "Load Proxy List", "Ctrl+O", true},
        {"File", "Save Proxy List", "Ctrl+S", true},
        {"File", "Close Window", "Ctrl+Q", false},
        {"Edit", "Add New Proxy Entry", "Ins", true},
        {"Edit", "Edit Proxy Properties", "", true},
        {"Edit", "Delete Proxy Entry", "Del", true},
        {"Edit", "Cut to Clipboard", "Ctrl+X", true},
        {"Edit", "Copy to Clipboard", "Ctrl+C", true},
        {"Edit", "Paste from Clipboard", "Ctrl+V", true},
        {"Edit", "Select All", "Ctrl+A", true},
        {"Edit", "Select Untested Entries", "", true},
        {"Check", "Check All", "", true},
        {"Check", "Check Selected", "", true},
        {"Check", "Stop the Check", "", false},
    };
    TForm1& window = Window();
    QCOMPARE(window.windowTitle(), QString("Murkeler - Proxy Check"));
    // Strips '&' accelerator markers so captions compare as the user reads them.
    auto find = [](const QList<QAction*>& actions, const char* caption) -> QAction* {
      for (QAction* a : actions)
        if (a->text().remove('&') == caption) return a;
      return nullptr;
    };
    for (const Item& item : items) {
      QAction* menu = find(window.menuBar()->actions(), item.menu);
      QVERIFY2(menu != nullptr, item.menu);
      QAction* action = find(menu->menu()->actions(), item.caption);
      QVERIFY2(action != nullptr, item.caption);
      QCOMPARE(action->shortcut().toString(), QString(item.shortcut));
      // Compares action pointers, so the context menu must hold the identical QAction, not a copy
      // with the same caption.
      QCOMPARE(find(window.PopupMenu()->actions(), item.caption) == action, item.in_popup);
    }
    // Close also answers Ctrl+W as a second shortcut besides the Ctrl+Q listed above.
    QVERIFY(window.CloseAction()->shortcuts().contains(QKeySequence("Ctrl+W")));
    QCOMPARE(window.findChild<QTabWidget*>("PageControl1")->tabText(1), QString("Checking Log"));
    // Before any check: only the abort is out of reach.
    QVERIFY(window.LoadAction()->isEnabled());
    QVERIFY(!window.AbortAction()->isEnabled());
    QCOMPARE(Label("l_status"), QString("IDLE. No tests are running"));
    QCOMPARE(Label("l_rest2check"), QString("0"));
    QCOMPARE(window.Animator()->SetName(), QString("idle"));
  }

  // Texts sort byte by byte whatever they hold; the selection stays with its rows.
  void HeaderClickSortsByThatColumnAsText() {
    // The fourth argument is the Working text that the column 3 sort case reads.
    list_->AddEntry("c", "9", "", "Yes");
    list_->AddEntry("a", "8080", "", "");
    list_->AddEntry("b", "10", "", "No");
    // The selection is made before sorting, so each case can check that it moved with row "c".
    ClickRow(0);  // "c"
    struct Case {
      int column;
      QStringList addrs;
    } cases[] = {
        {1, {"b", "a", "c"}},  // "10" < "8080" < "9"
        {3, {"a", "b", "c"}},  // "" < "No" < "Yes"
        {0, {"a", "b", "c"}},
        {0, {"a", "b", "c"}},  // a second click sorts the same way
    };
    for (const Case& c : cases) {
      ClickHeader(c.column);
      QStringList addrs;
      for (int r = 0; r < Model()->rowCount(); ++r) addrs << Model()->index(r, 0).data().toString();
      QCOMPARE(addrs, c.addrs);
      // The window's recorded sort column is one less than the view column clicked, so clicking
      // column 1 gives 0.
      QCOMPARE(Window().Commands().SortColumn, c.column - 1);
      // Where "c" landed after this sort, for example row 2 after sorting by port; both the view
      // and the list must select that row.
      const int row_of_c = static_cast<int>(c.addrs.indexOf("c"));
      QCOMPARE(SelectedRowsShown(), QList<int>{row_of_c});
      QVERIFY(list_->Selected(row_of_c));
    }
  }

  void CopyThenPasteGivesTheSameRows() {
    list_->AddEntry("1.2.3.4", "3128", "01.05.2024 10:00:00", "Yes", "NO", "00:00:02");
    list_->AddEntry("5.6.7.8", "80", "01.05.2024 10:00:05", "No", "-", "00:00:09");
    list_->AddEntry("9.9.9.9", "8080");
    const QStringList before = ShownRows();
    const std::vector<CheckState> states = {csWorking, csInvalid, csUntested};
    Key(Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(list_->SelectedCount(), 3);
    Key(Qt::Key_C, Qt::ControlModifier);
    // One row per line ending in "\r\n", fields split by tabs and the port padded by a space on
    // each side.
    QCOMPARE(Clipboard().split("\r\n").first(), QString("1.2.3.4\t 3128 \t01.05.2024 10:00:00\tYes\tNO\t00:00:02"));

    // Clearing the list empties the model without going through the window.
    list_->Clear();
    QCOMPARE(Model()->rowCount(), 0);
    Key(Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(ShownRows(), before);
    // Pasted Working words set the pictures: "Yes" gives working, "No" invalid and an empty word
    // untested.
    for (int r = 0; r < 3; ++r) QCOMPARE(ShownState(r), states[static_cast<size_t>(r)]);
    // Pasting again adds nothing: every line is there already.
    Key(Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(Model()->rowCount(), 3);
    QVERIFY(prompt_->messages.empty());
  }

  void TheWorkingColumnSaysWhoseVerdictAndTheSitesColumnNamesTheSites() {
    list_->AddEntry("1.2.3.4", "3128", "2024-05-01 10:00:00", "Yes", "YES", "00:00:01");
    list_->AddEntry("5.6.7.8", "3128", "2024-05-01 10:00:00", "Yes", "YES", "00:00:01");
    // Only row 0 gets a verification time, so only row 1 shows "(list's word)".
    list_->SetVerified(0, "2024-05-01 10:00:00");  // checked here; the other is the list's word
    Window().Model().RowSites = [](const ProxyEntry& row) {
      return row.Addr == "1.2.3.4" ? std::string("example.com, example.org") : std::string();
    };
    QCOMPARE(Model()->headerData(TProxyTableModel::kSitesColumn, Qt::Horizontal).toString(), QString("Sites"));
    // The model's Working column is siWorking + 1.
    QCOMPARE(Model()->index(0, siWorking + 1).data().toString(), QString("Yes"));
    QCOMPARE(Model()->index(1, siWorking + 1).data().toString(), QString("Yes (list's word)"));
    QCOMPARE(Model()->index(0, TProxyTableModel::kSitesColumn).data().toString(), QString("example.com, example.org"));
    QCOMPARE(Model()->index(1, TProxyTableModel::kSitesColumn).data().toString(), QString());
  }

  void CutCopiesTheSelectedRowsAndRemovesThem() {
    for (const char* addr : {"a", "b", "c", "d"}) list_->AddEntry(addr, "1");
    // A plain click on row 1 and then a Ctrl click on row 3 selects "b" and "d".
    ClickRow(1);
    ClickRow(3, Qt::ControlModifier);
    QCOMPARE(list_->SelectedCount(), 2);
    Key(Qt::Key_X, Qt::ControlModifier);
    // Empty fields still emit their tabs, so a row with only address and port ends in four tabs
    // before "\r\n".
    QCOMPARE(Clipboard(), QString("b\t 1 \t\t\t\t\r\nd\t 1 \t\t\t\t\r\n"));
    QCOMPARE(ShownRows(), (QStringList{"a|1||||", "c|1||||"}));
    // The cut rows are gone, and no other row is left selected in their place.
    QVERIFY(SelectedRowsShown().isEmpty());
    QVERIFY(prompt_->messages.empty());
  }

  void PasteTakesTheLooseForms() {
    struct Case {
      const char* text;
      QStringList rows;  // address and port
    } cases[] = {
        {"1.2.3.4:3128\r\n5.6.7.8", {"1.2.3.4:3128", "5.6.7.8:3128"}},  // the last port becomes the default
        {"1.2.3.4", {"1.2.3.4:8080"}},
        {"1.2.3.4:abc 81", {"1.2.3.4:81"}},
        {"1.2.3.4:", {"1.2.3.4:8080"}},
        {"1.2.3.4 3128 fast one\n\n  \r\n", {"1.2.3.4:3128"}},
        {"  \r\n", {}},
    };
    for (const Case& c : cases) {
      list_->Clear();
      SetClipboard(c.text);
      // Triggered directly, so no window activation is needed, unlike the Ctrl+V path.
      Window().PasteAction()->trigger();
      QStringList rows;
      for (int r = 0; r < Model()->rowCount(); ++r)
        rows << Model()->index(r, 0).data().toString() + ":" + Model()->index(r, 1).data().toString();
      QCOMPARE(rows, c.rows);
    }
    QVERIFY(prompt_->messages.empty());
  }

  // The list holds the selection; the view shows what a command selects and tells the
  // list what the user selects.
  void SelectUntestedAddsTheUntestedRowsToTheSelection() {
    list_->AddEntry("a", "1");
    list_->AddEntry("b", "1", "", "Yes");
    list_->AddEntry("c", "1", "", "No");
    // The state word must match exactly, so lowercase "yes" leaves the row untested.
    list_->AddEntry("d", "1", "", "yes");  // no state word: untested
    ClickRow(1);
    // Selecting untested rows adds rows 0 and 3 and keeps row 1, which the click selected.
    Window().SelectUntestedAction()->trigger();
    QCOMPARE(SelectedRowsShown(), (QList<int>{0, 1, 3}));
    // A plain click replaces the whole selection, and the list is told: only row 2 is selected
    // there.
    ClickRow(2);
    QCOMPARE(list_->SelectedCount(), 1);
    QVERIFY(list_->Selected(2));
    Window().SelectAllAction()->trigger();
    QCOMPARE(SelectedRowsShown(), (QList<int>{0, 1, 2, 3}));
  }

  void CommandsSayWhyTheyDoNothing() {
    // Each command runs on an empty list, then on one unselected row when `without_selection` is
    // set; messages compare in order, so cut expects its copy message before its remove message.
    struct Case {
      const char* what;
      // Member function pointers convert to std::function and are called with the window as the
      // object.
      std::function<QAction*(TForm1&)> action;
      std::vector<std::string> on_empty_list;
      std::optional<std::vector<std::string>> without_selection;  // none: not asked
    } cases[] = {
        {"copy",
         &TForm1::CopyAction,
         {"There are no entries you could copy to clipboard"},
         std::vector<std::string>{"Select some entries first!"}},
        {"cut",
         &TForm1::CutAction,
         {"There are no entries you could copy to clipboard", "There are no entries you could remove!"},
         std::vector<std::string>{"Select some entries first!", "Select some entries first!"}},
        {"delete",
         &TForm1::DeleteAction,
         {"There are no entries you could remove!"},
         std::vector<std::string>{"Select some entries first!"}},
        {"edit", &TForm1::EditAction, {"Select an entry first"}, std::vector<std::string>{"Select an entry first"}},
        {"check selected",
         &TForm1::CheckSelectedAction,
         {"No entries to check!"},
         std::vector<std::string>{"Select some entries first!"}},
        {"check all", &TForm1::CheckAllAction, {"No entries to check!"}, std::nullopt},
        {"select untested", &TForm1::SelectUntestedAction, {"No entries found"}, std::nullopt},
    };
    TForm1& window = Window();
    for (const Case& c : cases) {
      list_->Clear();
      prompt_->messages.clear();
      c.action(window)->trigger();
      QVERIFY2(prompt_->messages == c.on_empty_list, c.what);
      if (!c.without_selection) continue;
      list_->AddEntry("1.2.3.4", "80");
      prompt_->messages.clear();
      c.action(window)->trigger();
      QVERIFY2(prompt_->messages == *c.without_selection, c.what);
      // The refused command left the single row in place.
      QCOMPARE(Model()->rowCount(), 1);
    }
    // Neither refusal of the edit command opened an address dialog.
    QCOMPARE(window.findChildren<Tfrm_edit*>().size(), 0);
  }

  // The dialog is opened, not executed: the test goes on while it is up, as the program's
  // loop does.
  void AddressDialogAddsAndEditsRows() {
    TForm1& window = Window();
    // Fills the open dialog and clicks Apply or Cancel; a dialog still visible after Apply means
    // the input was refused. A QVERIFY failing here returns only from this lambda, and the outer
    // test goes on.
    auto answer = [&](const char* addr, const char* port, bool apply) {
      Tfrm_edit* dialog = window.OpenAddressDialog();
      QVERIFY(dialog != nullptr && dialog->isVisible());
      QCOMPARE(dialog->windowTitle(), QString("Set Proxy Properties"));
      dialog->AddrEdit()->setText(addr);
      dialog->PortEdit()->setText(port);
      QTest::mouseClick(apply ? dialog->ApplyButton() : dialog->CancelButton(), Qt::LeftButton);
      if (apply && dialog->isVisible()) {
        // Refused: the dialog keeps what was typed.
        QCOMPARE(dialog->AddrEdit()->text(), QString(addr));
        QCOMPARE(dialog->PortEdit()->text(), QString(port));
        QTest::mouseClick(dialog->CancelButton(), Qt::LeftButton);
      }
      // OpenAddressDialog() returns the dialog currently open, and null once it has closed.
      QTRY_VERIFY(window.OpenAddressDialog() == nullptr);
    };
    struct Step {
      const char* what;
      const char* addr;
      const char* port;
      bool apply;
      QStringList rows;
      std::vector<std::string> messages;
    } steps[] = {
        {"added", " 1.2.3.4", "3128", true, {" 1.2.3.4|3128||||"}, {}},
        {"cancelled", "5.6.7.8", "80", false, {" 1.2.3.4|3128||||"}, {}},
        {"blank port", "5.6.7.8", " ", true, {" 1.2.3.4|3128||||"}, {"Invalid Input"}},
        {"blank address", " ", "80", true, {" 1.2.3.4|3128||||"}, {"Invalid Input"}},
        {"host:port in the address", "5.6.7.8:8000", "", true, {" 1.2.3.4|3128||||", "5.6.7.8|8000||||"}, {}},
        {"again", " 1.2.3.4", "3128", true, {" 1.2.3.4|3128||||", "5.6.7.8|8000||||"}, {"This proxy entry already exists"}},
        {"another port", " 1.2.3.4", "80", true, {" 1.2.3.4|3128||||", "5.6.7.8|8000||||", " 1.2.3.4|80||||"}, {}},
    };
    for (const Step& step : steps) {
      prompt_->messages.clear();
      // Insert opens an empty dialog for a new row.
      Key(Qt::Key_Insert);
      Tfrm_edit* dialog = window.OpenAddressDialog();
      QVERIFY(dialog != nullptr);
      QCOMPARE(dialog->AddrEdit()->text(), QString());
      answer(step.addr, step.port, step.apply);
      // On failure the message names the step and the rows actually shown.
      QVERIFY2(ShownRows() == step.rows, qPrintable(QString(step.what) + ": " + ShownRows().join(", ")));
      QVERIFY2(prompt_->messages == step.messages, step.what);
    }

    // A double click edits the row under it, filled with what the row holds.
    // A double click as a mouse makes it: the first click, then the second as a double.
    const QPoint row1 = View()->visualRect(Model()->index(2, 0)).center();
    QTest::mouseClick(View()->viewport(), Qt::LeftButton, {}, row1);
    QTest::mouseDClick(View()->viewport(), Qt::LeftButton, {}, row1);
    Tfrm_edit* dialog = window.OpenAddressDialog();
    QVERIFY(dialog != nullptr);
    QCOMPARE(dialog->AddrEdit()->text(), QString(" 1.2.3.4"));
    QCOMPARE(dialog->PortEdit()->text(), QString("80"));
    answer("9.9.9.9", "8000", true);
    QCOMPARE(ShownRows(), (QStringList{" 1.2.3.4|3128||||", "5.6.7.8|8000||||", "9.9.9.9|8000||||"}));
  }

  void SaveAndLoadGoThroughTheFileDialogs() {
    list_->AddEntry("1.2.3.4", "3128", "01.05.2024 10:00:00", "Yes", "YES", "00:00:01");
    const QStringList before = ShownRows();
    const QString path = bed_->FilePath("mine.dat");
    // Finds the visible top-level file dialog by object name, picks the file and accepts it, as
    // the user would.
    auto accept = [](const char* name, const QString& file) {
      QFileDialog* dialog = nullptr;
      for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == name && w->isVisible()) dialog = qobject_cast<QFileDialog*>(w);
      QVERIFY2(dialog != nullptr, name);
      dialog->selectFile(file);
      static_cast<QDialog*>(dialog)->accept();  // the file dialog's own, which checks the name
    };
    Key(Qt::Key_S, Qt::ControlModifier);
    accept("SaveDialog1", path);
    // Waited for, because the save message may come only after the dialog's accept is handled.
    QTRY_COMPARE(prompt_->messages, std::vector<std::string>{"Proxy List saved to " + path.toStdString()});
    list_->Clear();
    // The load must replace this entry: afterwards the rows equal the saved ones exactly.
    list_->AddEntry("other", "1");
    Key(Qt::Key_O, Qt::ControlModifier);
    accept("OpenDialog1", path);
    QTRY_COMPARE(ShownRows(), before);
    // The saved Working word comes back as the working picture.
    QCOMPARE(ShownState(0), csWorking);
  }

  // 25 rows, 20 workers: the window shows 20 rows testing and 5 queued, the count, the
  // status and the pictures follow, and the rows are redrawn one by one, never reset.
  void CheckAllThenAbortAsTheWindowShowsIt() {
    // Every proxy stalls, so rows stay testing until released.
    UseProxies(std::vector<test::ProxyBehaviour>(25, test::ProxyBehaviour::kStall));
    TForm1& window = Window();
    QSignalSpy resets(Model(), &QAbstractItemModel::modelReset);
    QSignalSpy redrawn(Model(), &QAbstractItemModel::dataChanged);

    window.CheckAllAction()->trigger();
    // With 20 workers, 20 of the 25 proxies are reached and the other 5 wait.
    QTRY_VERIFY_WITH_TIMEOUT(proxies_->Echoed() == 20, kWaitMs);
    QCOMPARE(CountShown(csTesting), 20);
    QCOMPARE(CountShown(csQueued), 5);
    // The rows left waiting are the last five, 20 to 24.
    for (int r = 20; r < 25; ++r) QCOMPARE(ShownState(r), csQueued);
    // Counts every unfinished row, testing and queued: 20 + 5 = 25.
    QTRY_COMPARE(Label("l_rest2check"), QString("25"));
    QCOMPARE(Label("l_status"), QString("CHECKING is under progress"));
    QCOMPARE(window.Animator()->SetName(), QString("checking"));
    QVERIFY(window.Animator()->Running());
    QVERIFY(!window.LoadAction()->isEnabled());
    QVERIFY(window.AbortAction()->isEnabled());

    // One worker done: its row is working and the lowest queued row takes its place.
    proxies_->ReleaseOne();
    // Released proxy: one row turns working, row 20 starts testing, 4 stay queued, and 24 remain.
    QTRY_VERIFY_WITH_TIMEOUT(CountShown(csWorking) == 1, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(proxies_->Echoed() == 21, kWaitMs);
    QCOMPARE(ShownState(20), csTesting);
    QCOMPARE(CountShown(csQueued), 4);
    QTRY_COMPARE(Label("l_rest2check"), QString("24"));

    window.AbortAction()->trigger();
    // The single message reads "20", the number of rows testing at that moment.
    QCOMPARE(prompt_->messages, std::vector<std::string>{"20"});
    QCOMPARE(Label("l_status"), QString("ABORTING..."));
    QCOMPARE(window.Animator()->SetName(), QString("aborting"));
    QVERIFY(!window.AbortAction()->isEnabled());
    // Queued rows are cleared at once on abort, before the running checks end.
    QCOMPARE(CountShown(csQueued), 0);

    QTRY_COMPARE_WITH_TIMEOUT(Label("l_status"), QString("IDLE. No tests running"), kWaitMs);
    QTRY_COMPARE(Label("l_rest2check"), QString("0"));
    QCOMPARE(window.Animator()->SetName(), QString("idle"));
    QVERIFY(window.LoadAction()->isEnabled());
    QVERIFY(!window.AbortAction()->isEnabled());
    QCOMPARE(CountShown(csTesting), 0);
    // The last of the running checks to end is judged as usual: the idle display that
    // its completion shows first ends the abort.
    int aborted = 0;
    // Column 4 holds the result text; 19 of the 20 testing rows show the abort.
    for (int r = 0; r < 25; ++r) aborted += Model()->index(r, 4).data().toString() == "Test ABORTED";
    QCOMPARE(aborted, 19);
    QVERIFY(LogText().startsWith("Checking started\n"));
    QVERIFY(LogText().contains("menu restored"));

    // The model never reset during the check; every change came as dataChanged.
    QCOMPARE(resets.count(), 0);
    // Every notice named rows, and none named more rows than the list has.
    for (const QList<QVariant>& args : redrawn) {
      const QModelIndex first = args[0].toModelIndex(), last = args[1].toModelIndex();
      QVERIFY(first.row() <= last.row() && last.row() < 25);
    }
    QVERIFY(redrawn.count() > 0);
  }

  // An empty list says how to fill it; Ctrl+W closes the window as "Close Window" does.
  void EmptyListSaysHowToFillItAndCtrlWCloses() {
    TForm1& window = Window();
    // Shown again explicitly; Window() has already shown it once.
    window.show();
    QVERIFY(window.EmptyHint()->isVisible());
    QVERIFY(window.EmptyHint()->text().contains("--update-list"));
    list_->AddEntry("1.2.3.4", "80");
    QVERIFY(!window.EmptyHint()->isVisible());
    ClickRow(0);
    // Delete removes the selected row, which leaves the list empty and brings the hint back.
    Key(Qt::Key_Delete);
    QCOMPARE(Model()->rowCount(), 0);
    QVERIFY(window.EmptyHint()->isVisible());
    // After Ctrl+W the window is hidden.
    Key(Qt::Key_W, Qt::ControlModifier);
    QVERIFY(!window.isVisible());
  }

  // The checking log follows its newest line unless scrolled up; scrolled up, it stays on
  // the same lines while the oldest are dropped.
  void CheckingLogFollowsTheNewestLine() {
    TForm1& window = Window();
    window.show();
    // Page 1 is the checking log tab.
    window.ShowPage(1);
    auto* log = window.findChild<QPlainTextEdit*>("Memo1");
    QScrollBar* bar = log->verticalScrollBar();
    for (int i = 0; i < 400; ++i) {
      checker_->LogLine("line " + std::to_string(i));
      // Every 50 lines the log is checked to still sit at the bottom.
      if (i % 50 == 49) QCOMPARE(bar->value(), bar->maximum());
    }
    QVERIFY(bar->maximum() > 0);
    // Scrolling halfway up stops the log from following new lines.
    bar->setValue(bar->maximum() / 2);
    // The text of the block at the top left of the viewport, that is, the first line in view.
    auto top_line = [&] { return log->cursorForPosition(QPoint(2, 2)).block().text(); };
    const QString top = top_line();
    // Twenty more lines, with the oldest dropped at the 300-line limit.
    for (int i = 400; i < 420; ++i) checker_->LogLine("line " + std::to_string(i));
    QCOMPARE(top_line(), top);
    // Back at the bottom, the log follows new lines again.
    bar->setValue(bar->maximum());
    checker_->LogLine("last");
    QCOMPARE(bar->value(), bar->maximum());
  }

  void CheckingLogKeepsTheLast300Lines() {
    // The engine keeps lines logged before any window exists, and the window shows them when it is
    // made.
    checker_->LogLine("said before the window was made");
    TForm1& window = Window();
    QCOMPARE(LogText(), QString("said before the window was made"));
    for (int i = 0; i < 350; ++i) checker_->LogLine("line " + std::to_string(i));
    const QStringList lines = LogText().split('\n');
    QCOMPARE(lines.size(), 300);
    QCOMPARE(lines.first(), QString("line 50"));
    QCOMPARE(lines.last(), QString("line 349"));
    window.ShowPage(1);
    QVERIFY(window.findChild<QPlainTextEdit*>("Memo1")->isVisible());
  }

  // Forward and backward wrap around; at random never shows one frame twice in a row,
  // which would look like a stop.
  void AnimatorPlaysItsFramesInTheirOrder() {
    struct Case {
      TPictureSet::Order order;
      QList<int> first;  // the frames shown first, the set's start included
    } cases[] = {
        {TPictureSet::Order::Forward, {0, 1, 2, 0, 1}},
        {TPictureSet::Order::Backward, {2, 1, 0, 2, 1}},
        {TPictureSet::Order::Random, {}},
    };
    for (const Case& c : cases) {
      TAnimator animator;
      QSignalSpy shown(&animator, &TAnimator::FrameShown);
      TPictureSet set{"three", {}, c.order, 10};
      // All three frames are the same image, so frames are told apart only by the index FrameShown
      // reports.
      for (int i = 0; i < 3; ++i) set.frames << CheckStatePicture(csWorking);
      animator.Play(set);
      // At least 12 frames is enough to see the forward and backward sequences wrap around.
      QTRY_VERIFY_WITH_TIMEOUT(shown.count() >= 12, kWaitMs);
      QList<int> frames;
      for (const QList<QVariant>& args : shown) frames << args[0].toInt();
      // Random order has no fixed start, so only the rules below apply to it.
      if (!c.first.isEmpty()) QCOMPARE(frames.mid(0, c.first.size()), c.first);
      for (qsizetype i = 0; i < frames.size(); ++i) {
        QVERIFY(frames[i] >= 0 && frames[i] < 3);
        // The no-repeat rule is checked for every order, and the forward and backward cycles of
        // three frames also keep it.
        if (i > 0) QVERIFY(frames[i] != frames[i - 1]);
      }
    }
    // One frame stands still.
    TAnimator still;
    still.Play(TPictureSet{"one", {CheckStatePicture(csQueued)}, TPictureSet::Order::Forward, 10});
    // A set with a single frame does not start running.
    QVERIFY(!still.Running());
  }

  // The main window's menu item opens the one list window of the agent's list; closing
  // hides it and keeps it.
  void MainWindowOpensTheListWindow() {
    AppPaths paths;
    // The agent's store file goes in the test bed's temporary directory.
    paths.store_file = bed_->FilePath("store.reg").toStdString();
    TAgent agent(paths);
    agent.Create({}, "0");
    QVERIFY(agent.Checker() != nullptr);
    agent.ProxyList.AddEntry("1.2.3.4", "80");
    {
      // The inner scope destroys the main window, and the list window it owns, before the agent it
      // refers to.
      Tfrm_main main(agent, false);
      QAction* open = nullptr;
      for (QAction* menu : main.menuBar()->actions())
        for (QAction* a : menu->menu()->actions())
          if (a->text().remove('&') == "View/ Edit/ Check...") open = a;
      QVERIFY(open != nullptr);
      open->trigger();
      TForm1* list_window = main.findChild<TForm1*>();
      QVERIFY(list_window != nullptr);
      QVERIFY(list_window->isVisible());
      QCOMPARE(list_window->ListView()->model()->rowCount(), 1);
      list_window->CloseAction()->trigger();
      QVERIFY(!list_window->isVisible());
      open->trigger();
      // Opening again shows the same hidden window rather than making a second one.
      QCOMPARE(main.findChildren<TForm1*>().size(), 1);
      QVERIFY(list_window->isVisible());
    }
  }
};

}  // namespace mk

int main(int argc, char** argv) {
  // The program's own application class is used rather than a plain QApplication, so the windows
  // run as they would in the program.
  mk::TApplication app(argc, argv);
  mk::ListWindowTest test;
  // Records this source file's directory so QtTest can find test data next to it.
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&test, argc, argv);
}
#include "list_window_test.moc"
