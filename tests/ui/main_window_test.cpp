#include "ui/main_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include "app/agent.h"
#include "app/settings_store.h"
#include "common/prompt.h"
#include "common/settings.h"
#include "engine/route_selection.h"
#include "engine/session_front.h"
#include "net/app_thread.h"
#include "net/reactor.h"
#include "ui/application.h"
#include "ui/list_window.h"
#include "ui/pictures.h"
#include "ui/qt_prompt.h"
#include "ui/reactor_bridge.h"
#include "ui/status_panel.h"
#include "ui_test_bed.h"

namespace mk {

// Records the pages the program asks to open and the messages it shows; no box, no
// browser.
class PageRecorder : public TQtPrompt {
 public:
  QStringList urls, messages, information;
  void OpenUrl(const std::string& url) override { urls << QString::fromStdString(url); }
  void Message(const std::string& text) override { messages << QString::fromStdString(text); }
  void Information(const std::string& text) override { information << QString::fromStdString(text); }
};

// A receiver whose event handler fails.
class Thrower : public QObject {
 protected:
  void customEvent(QEvent*) override { throw std::runtime_error("handler failed"); }
};

// Each test gets a fresh data directory, fresh settings and an agent listening on a port
// of the system's choosing, with its reactor driven by Qt's loop as in the program.
class MainWindowTest : public QObject {
  Q_OBJECT

 private:
  std::optional<UiTestBed> bed_;
  std::unique_ptr<TAgent> agent_;
  std::unique_ptr<Tfrm_main> window_;

  std::string StoreFile() const { return bed_->FilePath("store.reg").toStdString(); }

  Tfrm_main& MakeWindow(bool with_tray) {
    window_ = std::make_unique<Tfrm_main>(*agent_, with_tray);
    return *window_;
  }

  static QMessageBox* OpenBox(const QString& text = {}) {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible() && box->text().contains(text))
        return box;
    return nullptr;
  }

  static void CheckMnemonics(const QList<QAction*>& actions, const QString& where) {
    QSet<QChar> letters;
    for (QAction* action : actions) {
      if (action->isSeparator() || !action->isVisible()) continue;
      const QString text = action->text();
      const qsizetype amp = text.indexOf('&');
      QVERIFY2(amp >= 0 && amp + 1 < text.size(), qPrintable(where + ": " + text));
      const QChar letter = text[amp + 1].toLower();
      QVERIFY2(!letters.contains(letter), qPrintable(where + ": " + text));
      letters.insert(letter);
      if (action->menu() != nullptr) CheckMnemonics(action->menu()->actions(), where + " > " + text);
    }
  }

  static int LineCount(QPlainTextEdit* memo) {
    return memo->toPlainText().isEmpty() ? 0 : memo->toPlainText().split('\n').size();
  }

 private Q_SLOTS:
  void init() {
    bed_.emplace();
    SetPromptPort(std::make_shared<TQtPrompt>());
    AppPaths paths;
    paths.store_file = StoreFile();
    agent_ = std::make_unique<TAgent>(paths);
    agent_->KeepLogViews = true;
    agent_->Create({}, "0");
    QVERIFY(agent_->EngineStarted());
  }

  void cleanup() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<QMessageBox*>(w) != nullptr) delete w;
    window_.reset();
    agent_.reset();
    bed_.reset();
  }

  void CaptionsAndPanelsAtStart() {
    Tfrm_main& window = MakeWindow(true);
    window.show();
    QCOMPARE(window.windowTitle(), QString("Murkeler 2.7"));
    auto* combo = window.findChild<QComboBox*>("ComboBox1");
    QCOMPARE(combo->count(), 3);
    QCOMPARE(combo->itemText(0), QString("Direct Net"));
    QCOMPARE(combo->itemText(1), QString("Murkel Mode"));
    QCOMPARE(combo->itemText(2), QString("SUPER Murkel Mode"));
    QCOMPARE(window.findChild<QLabel*>("lbl_port")->text(), QString("Port: %1").arg(agent_->Listener()->BoundPort()));
    auto panels = window.findChild<QStatusBar*>("StatusBar1")->findChildren<QLabel*>();
    QStringList texts;
    for (QLabel* panel : panels) texts << panel->text();
    QVERIFY(texts.contains("Node list: Idle"));
    QVERIFY(texts.contains("Update:"));
    QVERIFY(texts.contains("Nodes: good 0 | untested 0 | bad 0"));
    QStringList menus;
    for (QAction* menu : window.menuBar()->actions()) menus << menu->text().remove('&');
    QCOMPARE(menus, (QStringList{"File", "Proxy-Engine", "Help"}));
  }

  // Lines come from session threads through the logic's sinks; the window shows the
  // newest 31 once the advanced view is open, and keeps following.
  void LogViewsShowTheLast31Lines() {
    Tfrm_main& window = MakeWindow(true);
    window.show();
    auto session = std::make_unique<TNew>(std::make_shared<TSessionFrontContext>());
    session->ClientNumber = 7;
    session->Counted = true;
    TProxyClientEvent p1 = agent_->Main()->P1Sink(), p2 = agent_->Main()->P2Sink();
    std::thread sender([&] {
      for (int i = 0; i < 40; ++i) p1(session.get(), ("line " + std::to_string(i)).c_str());
      p2(session.get(), "P2 Connected : No Error");
    });
    sender.join();
    auto* memo2 = window.findChild<QPlainTextEdit*>("Memo2");
    auto* memo3 = window.findChild<QPlainTextEdit*>("Memo3");
    QTRY_COMPARE_WITH_TIMEOUT(agent_->Main()->OutputDebug().Lines().size(), size_t{1}, 10000);
    QCOMPARE(LineCount(memo2), 0);  // hidden views are not filled

    window.findChild<QPushButton*>("btn_adv")->click();
    QCOMPARE(LineCount(memo2), 31);
    QVERIFY(memo2->toPlainText().startsWith("[7] line 9\n"));
    QVERIFY(memo2->toPlainText().endsWith("[7] line 39"));
    QCOMPARE(memo3->toPlainText(), QString("[7] P2 Connected : No Error"));

    std::thread more([&] { p1(session.get(), "line 40"); });
    more.join();
    QTRY_VERIFY_WITH_TIMEOUT(memo2->toPlainText().endsWith("[7] line 40"), 10000);
    QCOMPARE(LineCount(memo2), 31);
  }

  // The log views follow the newest line while the reader leaves them at the end; one
  // the reader scrolled up stays on the same lines while more arrive. A message of
  // several lines carries its session number on each.
  void LogViewsFollowTheNewestLine() {
    Tfrm_main& window = MakeWindow(true);
    window.show();
    window.findChild<QPushButton*>("btn_adv")->click();
    window.resize(window.width(), Tfrm_main::kAdvancedHeight + 60);
    auto session = std::make_unique<TNew>(std::make_shared<TSessionFrontContext>());
    session->ClientNumber = 3;
    session->Counted = true;
    TProxyClientEvent p1 = agent_->Main()->P1Sink();
    auto* memo2 = window.findChild<QPlainTextEdit*>("Memo2");
    QScrollBar* bar = memo2->verticalScrollBar();
    int sent = 0;
    auto send = [&](int count) {
      std::thread sender([&] {
        for (int i = 0; i < count; ++i) p1(session.get(), ("line " + std::to_string(sent + i)).c_str());
      });
      sender.join();
      sent += count;
      const QString last = QString("[3] line %1").arg(sent - 1);
      QTRY_VERIFY_WITH_TIMEOUT(memo2->toPlainText().endsWith(last), 10000);
    };
    for (int round = 0; round < 20; ++round) {
      send(10);
      QCOMPARE(bar->value(), bar->maximum());
    }
    QCOMPARE(sent, 200);
    QVERIFY(bar->maximum() > 0);

    // Scrolled up: the same line stays at the top of the view.
    bar->setValue(bar->maximum() / 2);
    auto top_line = [&] { return memo2->cursorForPosition(QPoint(2, 2)).block().text(); };
    const QString top = top_line();
    send(3);
    QCOMPARE(top_line(), top);
    QVERIFY(bar->value() < bar->maximum());
    // Back at the end, it follows again; also when the window is made smaller.
    bar->setValue(bar->maximum());
    send(2);
    QCOMPARE(bar->value(), bar->maximum());
    window.resize(window.width(), Tfrm_main::kAdvancedHeight);
    QCoreApplication::processEvents();
    QCOMPARE(bar->value(), bar->maximum());

    std::thread multi([&] { p1(session.get(), "HTTP/1.1 200 OK\r\nServer: x\r\n"); });
    multi.join();
    QTRY_VERIFY_WITH_TIMEOUT(memo2->toPlainText().endsWith("[3] HTTP/1.1 200 OK\n[3] Server: x"), 10000);
    QCOMPARE(bar->value(), bar->maximum());
  }

  void AdvancedToggleSwitchesHeightAndCaption() {
    Tfrm_main& window = MakeWindow(true);
    window.show();
    auto* button = window.findChild<QPushButton*>("btn_adv");
    auto* memo1 = window.findChild<QPlainTextEdit*>("Memo1");
    struct Step {
      int height;
      const char* caption;
      bool logs_visible;
    } steps[] = {{313, "Advanced >>", false}, {541, "<< Simple", true}, {313, "Advanced >>", false}};
    for (size_t i = 0; i < std::size(steps); ++i) {
      if (i > 0) button->click();
      QCOMPARE(window.height(), steps[i].height);
      QCOMPARE(button->text(), QString(steps[i].caption));
      QCOMPARE(memo1->isVisible(), steps[i].logs_visible);
    }
  }

  // With a tray, closing hides the window there and saves nothing; the first time, and
  // only then (also across runs), a notice says the program goes on (a tray message where
  // the tray shows them). Without a tray,
  // closing quits and saves as "Quit" does: a hidden window could not be reached again.
  void CloseHidesIntoTheTrayOrQuits() {
    {
      Tfrm_main& window = MakeWindow(true);
      QSignalSpy closed(&window, &Tfrm_main::Closed);
      window.show();
      window.Tray().BlockCookiesAction()->trigger();
      window.close();
      QCOMPARE(closed.count(), 0);
      QVERIFY(!window.isVisible());
      QVERIFY(window.TrayNoticeGiven());
      Settings().blockcookies = false;
      ReadSettings(StoreFile());
      QVERIFY(!Settings().blockcookies);
      window.ShowFromTray();
      QVERIFY(window.isVisible());
      window.close();
      QVERIFY(!window.isVisible());
      window.RequestQuit();
      QCOMPARE(closed.count(), 1);
    }
    {
      Tfrm_main& window = MakeWindow(true);
      QVERIFY(window.TrayNoticeGiven());
    }
    {
      Tfrm_main& window = MakeWindow(false);
      QSignalSpy closed(&window, &Tfrm_main::Closed);
      window.show();
      window.Tray().BlockCookiesAction()->trigger();
      window.close();
      QCOMPARE(closed.count(), 1);
      QVERIFY(!window.isVisible());
      Settings() = TSettings{};
      QVERIFY(ReadSettings(StoreFile()));
      QVERIFY(Settings().blockcookies);
    }
  }

  // "Start minimized" starts in the tray; without a tray the window is shown anyway.
  void StartMinimizedNeedsATray() {
    Settings().startmini = true;
    for (bool with_tray : {true, false}) {
      Tfrm_main& window = MakeWindow(with_tray);
      window.ShowAtStart();
      QCOMPARE(window.isVisible(), !with_tray);
    }
    Settings().startmini = false;
    MakeWindow(true).ShowAtStart();
    QVERIFY(window_->isVisible());
  }

  // The window's size and place in each view outlive hiding it and a restart.
  void SizeAndPlaceAreKept() {
    const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
    QSize simple, advanced;
    QPoint place(room.left() + 40, room.top() + 30);
    {
      Tfrm_main& window = MakeWindow(true);
      window.show();
      window.move(place);
      simple = QSize(720, Tfrm_main::kSimpleHeight + 20);
      window.resize(simple);
      window.findChild<QPushButton*>("btn_adv")->click();
      QCOMPARE(window.height(), Tfrm_main::kAdvancedHeight);
      advanced = QSize(simple.width(), Tfrm_main::kAdvancedHeight + 100);
      window.resize(advanced);
      window.close();
      window.ShowFromTray();
      QCOMPARE(window.size(), advanced);
      QCOMPARE(window.pos(), place);
      window.findChild<QPushButton*>("btn_adv")->click();
      QCOMPARE(window.size(), simple);
      window.findChild<QPushButton*>("btn_adv")->click();
      QCOMPARE(window.size(), advanced);
      window.RequestQuit();
    }
    Tfrm_main& window = MakeWindow(true);
    window.show();
    QCOMPARE(window.size(), simple);
    QCOMPARE(window.pos(), place);
    window.findChild<QPushButton*>("btn_adv")->click();
    QCOMPARE(window.size(), advanced);
  }

  // A status text never widens the window: at 500 pixels a panel whose text is too long
  // cuts it with "…" and its tool-tip shows the whole text above what the panel counts;
  // a text that fits is shown whole. A reason without a blank to wrap at does not widen
  // the window either.
  void StatusTextsKeepTheWindowWidth() {
    Tfrm_main& window = MakeWindow(true);
    window.show();
    window.resize(500, window.height());
    QCoreApplication::processEvents();
    const int width = window.width();
    QVERIFY2(width == 500, qPrintable(QString("the window cannot be made 500 pixels wide: %1").arg(width)));
    auto* bar = window.findChild<QStatusBar*>("StatusBar1");
    const QString long_text = "Node list: Received 123456789 from a directory with a rather long name";
    std::vector<TStatusPanel*> panels;
    for (int i = 0; i < 4; ++i) {
      panels.push_back(bar->findChild<TStatusPanel*>(QString("panel%1").arg(i)));
      QVERIFY(panels.back() != nullptr);
      QVERIFY(!panels.back()->toolTip().isEmpty());
      panels.back()->setText(i == 2 ? QString("Update: OK") : long_text);
    }
    QVERIFY(panels[3]->toolTip().contains("nodes"));
    window.findChild<QLabel*>("lbl_reason")->setText(QString(300, 'x'));
    QCoreApplication::processEvents();
    QTest::qWait(50);  // a layout that grows the window does so on a posted event
    QCOMPARE(window.width(), width);
    for (TStatusPanel* panel : panels) {
      const QString shown = panel->ShownText();
      QVERIFY2(panel->fontMetrics().horizontalAdvance(shown) <= panel->contentsRect().width(), qPrintable(shown));
      if (panel->text() == "Update: OK") {
        QCOMPARE(shown, panel->text());
        QCOMPARE(panel->ShownToolTip(), panel->toolTip());
      } else {
        QVERIFY2(shown.endsWith(QChar(0x2026)) && shown.size() < panel->text().size(), qPrintable(shown));
        QCOMPARE(panel->ShownToolTip(), panel->text() + "\n\n" + panel->toolTip());
      }
    }
  }

  void QuitSavesTheSettings() {
    Tfrm_main& window = MakeWindow(true);
    QSignalSpy closed(&window, &Tfrm_main::Closed);
    window.show();
    // A hidden tray item changes a setting that only a save can carry over.
    window.Tray().BlockCookiesAction()->trigger();
    QVERIFY(Settings().blockcookies);
    window.RequestQuit();
    QCOMPARE(closed.count(), 1);
    QVERIFY(!window.isVisible());
    Settings() = TSettings{};
    QVERIFY(ReadSettings(StoreFile()));
    QVERIFY(Settings().blockcookies);
  }

  // The mode list and the tray menu both choose the mode, and both follow it whoever
  // changed it. The tray menu is checked even where no tray exists.
  void ModeListAndTrayFollowTheMode() {
    Tfrm_main& window = MakeWindow(false);
    window.show();
    auto* combo = window.findChild<QComboBox*>("ComboBox1");
    TTray& tray = window.Tray();
    QVERIFY(tray.Icon() == nullptr);
    auto expect_mode = [&](int mode) {
      QTRY_COMPARE_WITH_TIMEOUT(agent_->Routes()->SurfMode(), mode, 10000);
      QTRY_COMPARE_WITH_TIMEOUT(combo->currentIndex(), mode, 10000);
      for (int m = 0; m < 3; ++m) QCOMPARE(tray.ModeAction(m)->isChecked(), m == mode);
    };
    Q_EMIT combo->activated(1);
    expect_mode(1);
    tray.ModeAction(2)->trigger();
    expect_mode(2);
    agent_->Routes()->SetSurfMode(0, srUser, "");
    expect_mode(0);
    QCOMPARE(tray.ModeAction(0)->text().remove('&'), QString("Direct Net"));
    QCOMPARE(tray.ModeAction(2)->text().remove('&'), QString("SUPER Murkel Mode"));
  }

  // Questions are answered later, through the callback, while the loop keeps running;
  // however the box goes away, exactly one answer comes.
  void PromptAnswersAsynchronously() {
    struct Case {
      bool yes_cancel;
      const char* how;  // "yes", "no" (the other button), "escape", "destroy"
      PromptAnswer expected;
    } cases[] = {
        {false, "yes", PromptAnswer::Yes},       {false, "no", PromptAnswer::No},  {false, "escape", PromptAnswer::No},
        {false, "destroy", PromptAnswer::No},    {true, "yes", PromptAnswer::Yes}, {true, "no", PromptAnswer::Cancel},
        {true, "destroy", PromptAnswer::Cancel},
    };
    TQtPrompt prompt;
    for (const Case& c : cases) {
      int answers = 0;
      PromptAnswer got = PromptAnswer::Ok;
      auto take = [&](PromptAnswer a) {
        ++answers;
        got = a;
      };
      if (c.yes_cancel)
        prompt.AskYesCancel("Go on?", take);
      else
        prompt.AskYesNo("Go on?", take);
      QCOMPARE(answers, 0);
      QMessageBox* box = OpenBox();
      QVERIFY(box != nullptr);
      QCOMPARE(box->text(), QString("Go on?"));
      const std::string how = c.how;
      if (how == "yes") {
        box->button(QMessageBox::Yes)->click();
      } else if (how == "no") {
        box->button(c.yes_cancel ? QMessageBox::Cancel : QMessageBox::No)->click();
      } else if (how == "escape") {
        QTest::keyClick(box, Qt::Key_Escape);
      } else {
        delete box;
      }
      QTRY_COMPARE_WITH_TIMEOUT(answers, 1, 10000);
      QCOMPARE(got, c.expected);
      QTRY_VERIFY_WITH_TIMEOUT(OpenBox() == nullptr, 10000);
      QCOMPARE(answers, 1);
    }
  }

  // A question about a less private route has two kinds of Yes; Enter takes the narrower.
  void PromptOffersThisRequestOnlyBesideSwitchTheMode() {
    struct Case {
      const char* how;  // a button's text, or "enter", "escape"
      PromptAnswer expected;
    } cases[] = {
        {"This request only", PromptAnswer::Once}, {"Switch the mode", PromptAnswer::Yes},
        {"enter", PromptAnswer::Once},              {"escape", PromptAnswer::No},
    };
    TQtPrompt prompt;
    for (const Case& c : cases) {
      std::optional<PromptAnswer> got;
      prompt.AskOnceOrForGoodWithin("Send it?", std::chrono::minutes(1), [&](PromptAnswer a) { got = a; });
      QMessageBox* box = OpenBox();
      QVERIFY(box != nullptr);
      QStringList texts;
      for (QAbstractButton* b : box->buttons()) texts << b->text().remove('&');
      texts.sort();
      QCOMPARE(texts, QStringList({"No", "Switch the mode", "This request only"}));
      const QString how = c.how;
      if (how == "enter") {
        QTest::keyClick(box, Qt::Key_Return);
      } else if (how == "escape") {
        QTest::keyClick(box, Qt::Key_Escape);
      } else {
        for (QAbstractButton* b : box->buttons())
          if (b->text().remove('&') == how) b->click();
      }
      QTRY_VERIFY_WITH_TIMEOUT(got.has_value(), 10000);
      QCOMPARE(*got, c.expected);
      QTRY_VERIFY_WITH_TIMEOUT(OpenBox() == nullptr, 10000);
    }
  }

  // Questions come one at a time; the others wait. One whose time runs out while it
  // waits is answered No and never shown.
  void QuestionsComeOneAtATime() {
    TQtPrompt prompt;
    std::vector<std::pair<QString, PromptAnswer>> answers;
    auto take = [&](const char* which) {
      return [&answers, which](PromptAnswer a) { answers.emplace_back(which, a); };
    };
    prompt.AskYesNo("first?", take("first"));
    prompt.AskYesNoWithin("second?", std::chrono::milliseconds(100), take("second"));
    prompt.AskYesCancel("third?", take("third"));
    auto shown = [] {
      QStringList texts;
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible()) texts << box->text();
      return texts;
    };
    QCOMPARE(shown(), QStringList{"first?"});
    QCOMPARE(prompt.OpenQuestions(), 3);
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), size_t{1}, 10000);
    QCOMPARE(answers[0], std::make_pair(QString("second"), PromptAnswer::No));
    QCOMPARE(shown(), QStringList{"first?"});
    OpenBox("first?")->button(QMessageBox::Yes)->click();
    QTRY_COMPARE_WITH_TIMEOUT(shown(), QStringList{"third?"}, 10000);
    QCOMPARE(answers[1], std::make_pair(QString("first"), PromptAnswer::Yes));
    OpenBox("third?")->button(QMessageBox::Cancel)->click();
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), size_t{3}, 10000);
    QCOMPARE(answers[2], std::make_pair(QString("third"), PromptAnswer::Cancel));
    QCOMPARE(prompt.OpenQuestions(), 0);
  }

  // A message of the list window opens over the list window, not over the main window.
  void MessagesBelongToTheWindowInUse() {
    Tfrm_main& window = MakeWindow(true);
    SetPromptPort(std::make_shared<TQtPrompt>(&window));
    window.show();
    window.ShowListWindow();
    auto* list_window = window.findChild<TForm1*>();
    QVERIFY(list_window != nullptr);
    list_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(list_window));
    list_window->CopyAction()->trigger();
    QMessageBox* box = OpenBox("There are no entries you could copy to clipboard");
    QVERIFY(box != nullptr);
    QCOMPARE(box->parentWidget(), list_window);
    // Wide enough for its title, however short its text.
    QVERIFY(box->width() >= 300);
  }

  void RouteNoticesGoToTheInformationWindow() {
    Tfrm_main& window = MakeWindow(true);
    agent_->Routes()->OnInformation("No proxy left: going directly.");
    Tfrm_msg& msg = window.InformationWindow();
    QVERIFY(msg.isVisible());
    QCOMPARE(msg.windowTitle(), QString("Security - Information"));
    QCOMPARE(msg.Text(), QString("No proxy left: going directly."));
    QTest::mouseClick(msg.findChild<QPushButton*>("btn_ok"), Qt::LeftButton);
    QVERIFY(!msg.isVisible());

    // A long notice is shown whole: its label is as tall as its wrapped text needs.
    const std::string long_text =
        "Too few relay nodes are known for SUPER Murkel Mode: it needs two that work or are untested. The surf "
        "mode is SUPER Murkel Mode all the same; a request that finds no node asks you before it goes by Murkel "
        "Mode. Update the node list, or try again in a few minutes.";
    agent_->Routes()->OnInformation(long_text);
    auto* label = msg.findChild<QLabel*>("Label1");
    QVERIFY(label != nullptr);
    QVERIFY2(label->height() >= label->heightForWidth(label->width()), "the text is cut");
  }

  // What use taught about a proxy shows on its row in the list window and on the
  // status bar; the list's columns hold only what a check or the write-back wrote.
  void LearnedStateShowsOnTheListRowsAndTheStatusBar() {
    agent_->ProxyList.AddEntry("10.0.0.5", "8080", "", "Yes", "YES", "00:00:01");
    Tfrm_main& window = MakeWindow(true);
    window.show();
    QAction* open_list = nullptr;
    for (QAction* menu : window.menuBar()->actions())
      for (QAction* item : menu->menu()->actions())
        if (item->text().remove('&') == "View/ Edit/ Check...") open_list = item;
    QVERIFY(open_list != nullptr);
    open_list->trigger();
    auto* list_window = window.findChild<TForm1*>();
    QVERIFY(list_window != nullptr);
    const QModelIndex row = list_window->Model().index(0, 3);
    QVERIFY(!list_window->Model().data(row, Qt::ToolTipRole).isValid());

    agent_->Routes()->OnProxyFailed({"10.0.0.5", "8080", THopFailure::kTimedOut, true});
    QCOMPARE(list_window->Model().data(row, Qt::DisplayRole).toString(), QString("No"));
    QVERIFY(list_window->Model().data(row, Qt::ToolTipRole).toString().contains("time-out; marked not working"));
    QLabel* routes_panel = nullptr;
    for (QLabel* panel : window.findChild<QStatusBar*>("StatusBar1")->findChildren<QLabel*>())
      if (panel->text().startsWith("Nodes:")) routes_panel = panel;
    QVERIFY(routes_panel != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(routes_panel->toolTip().contains("Background re-check"), 10000);
  }

  // Every menu and every item of it can be reached with Alt and a letter of its own.
  void MenusHaveMnemonics() {
    Tfrm_main& window = MakeWindow(true);
    window.ShowListWindow();
    auto* list_window = window.findChild<TForm1*>();
    QVERIFY(list_window != nullptr);
    CheckMnemonics(window.menuBar()->actions(), "main window");
    CheckMnemonics(window.Tray().Menu()->actions(), "tray");
    CheckMnemonics(list_window->menuBar()->actions(), "list window");
    CheckMnemonics(list_window->PopupMenu()->actions(), "list pop-up");
  }

  // The tray icon tells the three modes apart, active or not, and stands out on a light
  // and on a dark panel alike.
  void TrayIconsShowTheModeOnAnyPanel() {
    QSet<QByteArray> seen;
    for (int mode = 0; mode < 3; ++mode)
      for (bool active : {false, true})
        for (int size : {16, 22, 32}) {
          const QImage image = TrayPicture(mode, active, size).toImage().convertToFormat(QImage::Format_ARGB32);
          int dark = 0, light = 0;
          for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
              const QColor c = image.pixelColor(x, y);
              if (c.alpha() < 160) continue;
              if (qGray(c.rgb()) < 90) ++dark;
              if (qGray(c.rgb()) > 200) ++light;
            }
          const QString what = QString("mode %1 %2 %3 px").arg(mode).arg(active ? "active" : "passive").arg(size);
          QVERIFY2(dark >= size, qPrintable(what + ": too little dark for a light panel"));
          QVERIFY2(light >= size, qPrintable(what + ": too little light for a dark panel"));
          if (size == 22)
            seen.insert(QByteArray(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes()));
        }
    QCOMPARE(seen.size(), 6);
  }

  // A row that failed its check says why in its tooltip, for as long as it stays failed.
  void FailedRowsSayWhyTheirCheckFailed() {
    agent_->ProxyList.AddEntry("10.0.0.9", "8080", "", "No");
    Tfrm_main& window = MakeWindow(true);
    window.ShowListWindow();
    auto* list_window = window.findChild<TForm1*>();
    QVERIFY(list_window != nullptr);
    agent_->Checker()->OnCheckFailed(agent_->ProxyList.RowId(0), "refused: Connection refused");
    const QModelIndex row = list_window->Model().index(0, 2);
    QCOMPARE(list_window->Model().data(row, Qt::ToolTipRole).toString(),
             QString("Last check failed: refused: Connection refused"));
    agent_->ProxyList.SetCheckState(0, csWorking);
    QVERIFY(!list_window->Model().data(row, Qt::ToolTipRole).isValid());
  }

  // An exception out of an event handler is logged and shown; the next event is
  // delivered as if nothing happened.
  void EventHandlerExceptionIsLoggedAndTheLoopGoesOn() {
    Thrower thrower;
    QEvent event(QEvent::User);
    QCoreApplication::sendEvent(&thrower, &event);
    QVERIFY(std::filesystem::exists("_exception.log"));
    QMessageBox* box = OpenBox();
    QVERIFY(box != nullptr);
    QVERIFY(box->text().contains("handler failed"));
    Tfrm_main& window = MakeWindow(true);
    window.show();
    window.findChild<QPushButton*>("btn_adv")->click();
    QVERIFY(window.Advanced());
  }

  // The Help menu opens the documentation that comes with the program, as files; where
  // there is none, it says where it looked instead of opening a dead address.
  void HelpMenuOpensTheLocalDocumentation() {
    QTemporaryDir docs;
    QFile guide(docs.filePath("USER-GUIDE.md"));
    QVERIFY(guide.open(QIODevice::WriteOnly));
    guide.close();
    qputenv("MURKELER_DOCDIR", docs.path().toUtf8());
    auto pages = std::make_shared<PageRecorder>();
    SetPromptPort(pages);
    Tfrm_main& window = MakeWindow(true);
    QMenu* help = nullptr;
    for (QAction* menu : window.menuBar()->actions())
      if (menu->text().remove('&') == "Help") help = menu->menu();
    QVERIFY(help != nullptr);
    auto trigger = [&](const QString& item) {
      for (QAction* action : help->actions())
        if (action->text().remove('&') == item) action->trigger();
    };
    const QString guide_url = QUrl::fromLocalFile(docs.filePath("USER-GUIDE.md")).toString();
    const QString docs_url = QUrl::fromLocalFile(QDir::cleanPath(docs.path())).toString();
    for (const char* item : {"Content", "Quick Start", "Murkeler Home", "Support Website"}) trigger(item);
    QCOMPARE(pages->urls, (QStringList{guide_url, guide_url, docs_url, guide_url}));
    QVERIFY(pages->messages.isEmpty());
    // The About box names the version and the licence.
    trigger("Info");
    QCOMPARE(pages->information.size(), 1);
    QVERIFY2(pages->information[0].contains(QString("Murkeler ") + kProgramVersion) && pages->information[0].contains("GPL-3.0-or-later"),
             qPrintable(pages->information[0]));

    qputenv("MURKELER_DOCDIR", docs.filePath("nowhere").toUtf8());
    trigger("Content");
    qunsetenv("MURKELER_DOCDIR");
    // Run from the build tree, it finds the guide in the sources.
    QVERIFY2(QFileInfo::exists(DocumentationDir() + "/USER-GUIDE.md"), qPrintable(DocumentationDir()));
    QCOMPARE(pages->urls.size(), 4);
    QCOMPARE(pages->messages.size(), 1);
    QVERIFY2(pages->messages[0].contains(docs.filePath("nowhere")), qPrintable(pages->messages[0]));
  }

  void TheDialogGoesBesideTheWindowWhereThereIsRoom_data() {
    QTest::addColumn<QRect>("window");
    QTest::addColumn<QPoint>("expected");
    // A 1000 x 800 screen, a 300 x 200 dialog, 8 pixels apart.
    QTest::newRow("room on the right") << QRect(100, 100, 400, 300) << QPoint(508, 100);
    QTest::newRow("window on the right edge: left of it") << QRect(600, 50, 400, 300) << QPoint(292, 50);
    QTest::newRow("kept on the screen along the side") << QRect(100, 700, 400, 100) << QPoint(508, 600);
    QTest::newRow("too wide for either side: below") << QRect(200, 100, 650, 300) << QPoint(200, 408);
    QTest::newRow("too wide, at the bottom: above") << QRect(200, 500, 650, 300) << QPoint(200, 292);
    QTest::newRow("no room anywhere: the far corner") << QRect(100, 100, 750, 650) << QPoint(700, 0);
  }
  void TheDialogGoesBesideTheWindowWhereThereIsRoom() {
    QFETCH(QRect, window);
    QFETCH(QPoint, expected);
    QCOMPARE(BesidePosition(window, QSize(300, 200), QRect(0, 0, 1000, 800)), expected);
  }

  // The first start's settings dialog opens without covering the window it belongs to.
  void FirstStartSettingsOpenBesideTheWindow() {
    Tfrm_main& window = MakeWindow(true);
    window.move(0, 0);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.OpenSettingsBeside();
    Tfrm_settings& settings = window.SettingsDialog();
    QVERIFY(settings.isVisible());
    QVERIFY(!settings.isModal());
    const QRect room = window.screen()->availableGeometry();
    const QRect w = window.frameGeometry(), d = settings.frameGeometry();
    // The offscreen screen has room below the window, if not beside it.
    QVERIFY2(w.width() + 8 + d.width() <= room.width() || w.height() + 8 + d.height() <= room.height(), qPrintable(QString("%1x%2 %3x%4").arg(w.width()).arg(w.height()).arg(d.width()).arg(d.height())));
    QVERIFY2(!d.intersects(w), qPrintable(QString("dialog at %1,%2 over the window").arg(d.x()).arg(d.y())));
    settings.hide();
  }
};

}  // namespace mk

// The program's application class, so events are delivered as in the program.
int main(int argc, char** argv) {
  mk::TApplication app(argc, argv);
  mk::MainWindowTest test;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&test, argc, argv);
}
#include "main_window_test.moc"
