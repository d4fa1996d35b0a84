#include "ui/settings_dialog.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenuBar>
#include <QSpinBox>
#include <QProcess>
#include <QScreen>
#include <QStyle>
#include <QTemporaryDir>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "app/agent.h"
#include "app/settings_store.h"
#include "app/skin_file.h"
#include "common/prompt.h"
#include "common/settings.h"
#include "net/app_thread.h"
#include "net/reactor.h"
#include "ui/application.h"
#include "ui/main_window.h"
#include "ui/reactor_bridge.h"
#include "ui/skin_look.h"
#include "ui_test_bed.h"

namespace mk {

// Keeps what the program says to the user; questions are not asked here.
class RecordingPrompt : public PromptPort {
 public:
  std::vector<std::string> said;
  void Message(const std::string& text) override { said.push_back(text); }
  void Information(const std::string& text) override { said.push_back(text); }
  void Warning(const std::string& text) override { said.push_back(text); }
  void AskYesNo(const std::string&, std::function<void(PromptAnswer)> answer) override { answer(PromptAnswer::No); }
  void AskYesCancel(const std::string&, std::function<void(PromptAnswer)> answer) override {
    answer(PromptAnswer::Cancel);
  }
  void OpenUrl(const std::string&) override {}
  void Beep() override {}
};

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void PutFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

QStringList Items(const QListWidget* list) {
  QStringList items;
  for (int i = 0; i < list->count(); ++i) items << list->item(i)->text();
  return items;
}

QStringList Lines(const TLineList& list) {
  QStringList lines;
  for (const std::string& line : list.Lines()) lines << QString::fromStdString(line);
  return lines;
}

// Each test: a fresh data directory and settings, an agent on a port of the system's
// choosing with its reactor in Qt's loop, and the main window that owns the dialog.
class SettingsDialogTest : public QObject {
  Q_OBJECT

 private:
  std::optional<UiTestBed> bed_;
  std::shared_ptr<RecordingPrompt> prompt_;
  std::unique_ptr<TAgent> agent_;
  std::unique_ptr<Tfrm_main> window_;

  std::string StoreFile() const { return bed_->FilePath("store.reg").toStdString(); }
  std::string DataPath(const char* name) const { return bed_->FilePath(name).toStdString(); }
  Tfrm_settings& Dialog() { return window_->SettingsDialog(); }

  template <typename Widget = QWidget>
  Widget* Find(const char* name) {
    auto* widget = Dialog().findChild<Widget*>(name);
    if (widget == nullptr) qFatal("no control %s", name);
    return widget;
  }

  void OpenDialog() {
    Dialog().OpenModal();
    QVERIFY(Dialog().isVisible());
  }
  void ClickOk() { Find<QPushButton>("btn_ok")->click(); }
  void ClickCancel() { Find<QPushButton>("btn_cancel")->click(); }
  // A choice made as the user makes it: the list changes and says it was chosen.
  void Choose(const char* combo_name, int index) {
    auto* combo = Find<QComboBox>(combo_name);
    combo->setCurrentIndex(index);
    Q_EMIT combo->activated(index);
  }

  std::string Said() const { return prompt_->said.empty() ? std::string() : prompt_->said.back(); }

  // A skin written by the project's own tool.
  std::string MakeSkin(const QString& file, const QStringList& args) {
    QProcess tool;
    tool.start(MK_MAKE_SKIN, QStringList(args) << QString::fromStdString(DataPath(file.toUtf8().constData())));
    if (!tool.waitForFinished(30000) || tool.exitCode() != 0) {
      tool.kill();
      tool.waitForFinished(5000);
      qFatal("the skin tool failed: %s", tool.readAllStandardError().constData());
    }
    return DataPath(file.toUtf8().constData());
  }
  // Small pictures keep the cut-at-every-length checks quick.
  std::string SmallSkin() {
    return MakeSkin("small.skin", {"--name", "Small", "--background-size", "8x6", "--picture-size", "6x4"});
  }

  // What the window looks like, in the parts a skin changes.
  struct Look {
    QImage picture;
    QColor window;
    QString label_family;
    QColor memo_base;
    bool area_filled;
    bool operator==(const Look&) const = default;
  };
  Look LookOf(Tfrm_main& window) {
    auto* memo = window.findChild<QPlainTextEdit*>("Memo1");
    auto* port = window.findChild<QLabel*>("lbl_port");
    return {window.ModePictureShown().toImage(), window.centralWidget()->palette().color(QPalette::Window),
            port->font().family(), memo->palette().color(QPalette::Base), window.centralWidget()->autoFillBackground()};
  }

 private Q_SLOTS:
  void init() {
    bed_.emplace();
    for (TLineList* list : {&AllowedClients(), &BlockedDestinations()}) {
      list->Clear();
      list->SetSorted(false);
    }
    prompt_ = std::make_shared<RecordingPrompt>();
    SetPromptPort(prompt_);
    AppPaths paths;
    paths.store_file = StoreFile();
    agent_ = std::make_unique<TAgent>(paths);
    agent_->Create({}, "0");
    QVERIFY(agent_->EngineStarted());
    // A fresh store leaves the configuration notice pending; tests that want it raise it.
    ConfigCheckState().pending = false;
    prompt_->said.clear();
    window_ = std::make_unique<Tfrm_main>(*agent_, true);
  }

  void cleanup() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<QFileDialog*>(w) != nullptr) delete w;
    window_.reset();
    agent_.reset();
    bed_.reset();
  }

  // The indexes of these lists are the stored values, so their order is the contract.
  void PagesAndListsInOrder() {
    QCOMPARE(Dialog().windowTitle(), QString("Murkeler - Settings"));
    QStringList pages;
    for (int i = 0; i < Dialog().Pages()->count(); ++i) pages << Dialog().Pages()->tabText(i);
    QCOMPARE(pages, (QStringList{"Connection", "Options", "Firewall / Proxy", "Security Rules", "Expert"}));
    struct Case {
      const char* combo;
      QStringList items;
    } cases[] = {
        {"cb_con_type",
         {"Connected by hand (mobile link, VPN)", "Connects on demand (mobile link)",
          "Always online (LAN, DSL, cable, Wi-Fi)", "Through a LAN that connects on demand"}},
        {"cb_firewall", {"No", "Yes"}},
        {"cb_socks_type",
         {"Don't use Socks Firewall", "Use Socks 4 Firewall", "Use Socks 5 Firewall", "Use Socks 4A Firewall"}},
        {"cb_rule2show", {"ALLOWED Clients (LAN Gateway)", "BLOCKED Destinations (Content Control)"}},
        {"cb_ipp", {"No", "Direct Node", "Relay Node"}},
    };
    for (const Case& c : cases) {
      auto* combo = Find<QComboBox>(c.combo);
      QStringList items;
      for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
      QCOMPARE(items, c.items);
    }
  }

  // The help text follows the list last changed; showing runs both, firewall last.
  void HelpTextsFollowTheirLists() {
    Settings().con_type = 3;
    OpenDialog();
    auto* help = Find<QLabel>("l_help1");
    QCOMPARE(help->text(), QString("You can use the Murkeler without any limitations"));
    QCOMPARE(help->size(), QSize(481, 89));
    Find<QComboBox>("cb_con_type")->setCurrentIndex(1);
    QVERIFY(help->text().startsWith("The connection comes up by itself when a page is asked for"));
    QVERIFY(help->text().contains("\n\nWith an on-demand connection the program fetches proxy and node lists only "
                                  "while you surf"));
    Find<QComboBox>("cb_firewall")->setCurrentIndex(1);
    QVERIFY(help->text().startsWith(
        "ATTENTION:\nIn the moment only SOCKS 4, SOCKS 4A and SOCKS 5 Firewalls are supported."));
  }

  void SocksTypeEnablesItsFields() {
    struct Case {
      int socks_type;
      bool address_and_port;
      bool login_and_password;
    } cases[] = {{0, false, false}, {1, true, false}, {2, true, true}, {3, true, false}};
    const char* const fields[] = {"edit_socks_addr", "edit_socks_port", "edit_socks_login", "edit_socks_pass"};
    auto expect = [&](const Case& c) {
      for (int i = 0; i < 4; ++i) {
        const bool on = i < 2 ? c.address_and_port : c.login_and_password;
        QCOMPARE(Find<QLineEdit>(fields[i])->isEnabled(), on);
      }
    };
    for (const Case& c : cases) {
      // As shown from the stored value...
      Settings().socks_type = c.socks_type;
      OpenDialog();
      QCOMPARE(Find<QComboBox>("cb_socks_type")->currentIndex(), c.socks_type);
      expect(c);
      ClickCancel();
      // ... and as chosen by the user, which also changes the setting at once.
      Settings().socks_type = (c.socks_type + 1) % 4;
      OpenDialog();
      Choose("cb_socks_type", c.socks_type);
      QCOMPARE(Settings().socks_type, c.socks_type);
      expect(c);
      ClickCancel();
    }
  }

  // The type is taken at once; the listener learns only on "OK".
  void CancelKeepsTheSocksTypeButNotTheListener() {
    TProxyServer& listener = *agent_->Listener();
    const std::string level = listener.ssocksLevel;
    OpenDialog();
    Choose("cb_socks_type", 2);
    Find<QLineEdit>("edit_socks_addr")->setText("10.9.9.9");
    ClickCancel();
    QVERIFY(!Dialog().isVisible());
    QCOMPARE(Settings().socks_type, 2);
    QCOMPARE(Settings().socks_addr, std::string());
    QCOMPARE(listener.ssocksServer, std::string());
    QCOMPARE(listener.ssocksLevel, level);
    QCOMPARE(listener.ssocksAuthentication, socksNoAuthentication);
    // The next save keeps it.
    QVERIFY(WriteSettings(StoreFile()));
    Settings() = TSettings{};
    QVERIFY(ReadSettings(StoreFile()));
    QCOMPARE(Settings().socks_type, 2);
  }

  void OkPushesSocksIntoTheListenerAndSaves() {
    struct Case {
      int socks_type;
      const char* server;  // what the listener hands to new sessions
      const char* level;
      TSocksAuthentication authentication;
    } cases[] = {
        {1, "10.1.2.3", "4", socksNoAuthentication},
        {2, "10.1.2.3", "5", socksAuthenticateUsercode},
        {0, "", "5", socksAuthenticateUsercode},  // type 0 only empties the server
        // SOCKS 4A: the SOCKS server is given the destinations' names.
        {3, "10.1.2.3", "4A", socksNoAuthentication},
    };
    TProxyServer& listener = *agent_->Listener();
    for (const Case& c : cases) {
      OpenDialog();
      QVERIFY(!agent_->Main()->MainTimerRunning());
      Choose("cb_socks_type", c.socks_type);
      Find<QLineEdit>("edit_socks_addr")->setText("10.1.2.3");
      Find<QLineEdit>("edit_socks_port")->setText("1090");
      Find<QLineEdit>("edit_socks_login")->setText("user");
      Find<QLineEdit>("edit_socks_pass")->setText("secret");
      ClickOk();
      QVERIFY(!Dialog().isVisible());
      QVERIFY(agent_->Main()->MainTimerRunning());
      QCOMPARE(listener.ssocksServer, std::string(c.server));
      QCOMPARE(listener.ssocksPort, std::string("1090"));
      QCOMPARE(listener.ssocksUserCode, std::string("user"));
      QCOMPARE(listener.ssocksPassword, std::string("secret"));
      QCOMPARE(listener.ssocksLevel, std::string(c.level));
      QCOMPARE(listener.ssocksAuthentication, c.authentication);
      Settings() = TSettings{};
      QVERIFY(ReadSettings(StoreFile()));
      QCOMPARE(Settings().socks_type, c.socks_type);
      QCOMPARE(Settings().socks_addr, std::string("10.1.2.3"));
      QCOMPARE(Settings().socks_pass, std::string("secret"));
    }
  }

  // The time-outs and the response time are spin boxes: what is typed beyond their range
  // or besides digits never reaches them, so "OK" always goes through. A stored value
  // outside the range stays as it was unless the user changes it. The SOCKS port takes
  // numbers from 1 to 65535 only.
  void SpinBoxesRefuseOutOfRangeValues_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("value");
    QTest::newRow("letters after digits") << "edit_anyrec_true" << "12a" << 12;
    QTest::newRow("above the range") << "edit_anyrec_false" << "999999" << 9999;
    QTest::newRow("zero") << "edit_anyrec_true" << "0" << -1;
    QTest::newRow("letters only") << "edit_fasttime" << "abc" << -1;
    QTest::newRow("a fraction") << "edit_fasttime" << "3.5" << 35;
    QTest::newRow("in range") << "edit_fasttime" << "7" << 7;
  }
  void SpinBoxesRefuseOutOfRangeValues() {
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(int, value);
    OpenDialog();
    auto* spin = Find<QSpinBox>(field.toLatin1().constData());
    QVERIFY(spin->minimum() >= 1);
    spin->setEnabled(true);
    const int before = spin->value();
    spin->selectAll();
    QTest::keyClicks(spin, typed);
    spin->interpretText();
    QVERIFY(spin->value() >= spin->minimum() && spin->value() <= spin->maximum());
    // -1: nothing typed was taken, the box kept what it showed.
    QCOMPARE(spin->value(), value < 0 ? before : value);
    ClickOk();
    QVERIFY(!Dialog().isVisible());
    const int stored = field == "edit_fasttime"      ? Settings().fasttime
                       : field == "edit_anyrec_true" ? Settings().anyrec_true
                                                     : Settings().anyrec_false;
    QCOMPARE(stored, spin->value());
  }

  void StoredValuesOutsideTheRangeStayUntouched() {
    Settings().anyrec_true = 0;
    Settings().fasttime = 100000;
    OpenDialog();
    QCOMPARE(Find<QSpinBox>("edit_anyrec_true")->value(), 1);
    ClickOk();
    QCOMPARE(Settings().anyrec_true, 0);
    QCOMPARE(Settings().fasttime, 100000);
    OpenDialog();
    Find<QSpinBox>("edit_anyrec_true")->setValue(5);
    ClickOk();
    QCOMPARE(Settings().anyrec_true, 5);
  }

  void SocksPortTakesPortNumbersOnly() {
    struct Case {
      const char* typed;
      const char* shown;
    } cases[] = {{"1080", "1080"}, {"70000", "7000"}, {"abc", ""}, {"0", ""}, {"65535", "65535"}};
    for (const Case& c : cases) {
      OpenDialog();
      Choose("cb_socks_type", 1);
      auto* port = Find<QLineEdit>("edit_socks_port");
      port->clear();
      QTest::keyClicks(port, c.typed);
      QCOMPARE(port->text(), QString(c.shown));
      ClickCancel();
    }
  }

  void SpeedModeRadios() {
    struct Case {
      int speed_mode;
      const char* checked;
      bool fasttime_enabled;
      bool selection_enabled;
    } cases[] = {
        {0, "rb_random", false, false},
        {1, "rb_fast", true, false},
        {2, "rb_selection", false, true},
        {3, "rb_fastest", false, false},
    };
    for (const Case& c : cases) {
      Settings().speed_mode = c.speed_mode;
      OpenDialog();
      for (const char* rb : {"rb_random", "rb_fast", "rb_selection", "rb_fastest"})
        QCOMPARE(Find<QRadioButton>(rb)->isChecked(), std::string(rb) == c.checked);
      QCOMPARE(Find<QSpinBox>("edit_fasttime")->isEnabled(), c.fasttime_enabled);
      QCOMPARE(Find<QLineEdit>("edit_selectionproxy")->isEnabled(), c.selection_enabled);
      ClickCancel();
    }
    // Choosing: the two radios with an edit switch between them, the others leave them be;
    // "OK" takes the one checked.
    Settings().speed_mode = 0;
    OpenDialog();
    Find<QRadioButton>("rb_fast")->click();
    QVERIFY(Find<QSpinBox>("edit_fasttime")->isEnabled());
    Find<QRadioButton>("rb_selection")->click();
    QVERIFY(!Find<QSpinBox>("edit_fasttime")->isEnabled());
    QVERIFY(Find<QLineEdit>("edit_selectionproxy")->isEnabled());
    Find<QRadioButton>("rb_fastest")->click();
    QVERIFY(Find<QLineEdit>("edit_selectionproxy")->isEnabled());
    Find<QLineEdit>("edit_selectionproxy")->setText("10.0.0.9:8080");
    ClickOk();
    QCOMPARE(Settings().speed_mode, 3);
    QCOMPARE(Settings().selectionproxy, std::string("10.0.0.9:8080"));
  }

  // These act when clicked and stay after "Cancel"; sessions see them at once.
  void SwitchesActAtOnce() {
    struct Case {
      const char* check;
      bool TSettings::*setting;
      const char* follower;  // a control that follows the switch
    } cases[] = {
        {"chk_userules", &TSettings::userules, "lb_rules"},
        {"chk_usefixedip", &TSettings::usefixedip, "edit_fixedip"},
    };
    for (const Case& c : cases) {
      for (bool on : {true, false}) {
        Settings().*c.setting = !on;
        OpenDialog();
        Find<QCheckBox>(c.check)->click();
        QCOMPARE(Settings().*c.setting, on);
        QCOMPARE(SettingsSnapshot().Get().get()->*c.setting, on);
        if (c.follower != nullptr) QCOMPARE(Find<QWidget>(c.follower)->isEnabled(), on);
        ClickCancel();
        QCOMPARE(Settings().*c.setting, on);
      }
    }
    // "Set Default URL" only fills the edit; "OK" takes it.
    Settings().httpproxy_updateurl = "http://elsewhere.invalid/list";
    OpenDialog();
    Find<QPushButton>("btn_default_url")->click();
    QCOMPARE(Find<QLineEdit>("edit_url")->text(), QString(kDefaultUpdateUrl));
    QCOMPARE(Settings().httpproxy_updateurl, std::string("http://elsewhere.invalid/list"));
    ClickOk();
    QCOMPARE(Settings().httpproxy_updateurl, std::string(kDefaultUpdateUrl));
  }

  // Added lines show where they were added; the list, loaded from its file and so sorted,
  // keeps its own order and no repeats; sessions get each new list whole.
  void AddedRulesShowInOrderWhileTheListIsSorted() {
    PutFile("allowip.cfg", "192.168.1.1\r\n10.0.0.5\r\n");
    // The rule files are read with the store, which holds every setting from the first
    // start on: the rules are switched on after it.
    QVERIFY(ReadSettings(StoreFile()));
    Settings().userules = true;
    OpenDialog();
    auto* rules = Find<QListWidget>("lb_rules");
    auto* entry = Find<QLineEdit>("Edit1");
    auto* add = Find<QPushButton>("btn_add_rule");
    QCOMPARE(Find<QLabel>("l_rule_heading")->text(), QString("ALLOWED Clients (LAN Gateway):"));
    QCOMPARE(Find<QLabel>("l_text1")->text(), QString("Client IP from"));
    QCOMPARE(Items(rules), (QStringList{"10.0.0.5", "192.168.1.1"}));
    for (const char* address : {"10.0.0.7", "10.0.0.2", "10.0.0.5"}) {
      entry->setText(address);
      add->click();
    }
    QCOMPARE(Items(rules), (QStringList{"10.0.0.5", "192.168.1.1", "10.0.0.7", "10.0.0.2", "10.0.0.5"}));
    const QStringList sorted{"10.0.0.2", "10.0.0.5", "10.0.0.7", "192.168.1.1"};
    QCOMPARE(Lines(AllowedClients()), sorted);
    QCOMPARE(Lines(*AllowedClientsSnapshot().Get()), sorted);

    // The other view shows its own list and adds to it alone.
    Find<QComboBox>("cb_rule2show")->setCurrentIndex(1);
    QCOMPARE(Find<QLabel>("l_rule_heading")->text(), QString("BLOCKED Destinations (Content Control):"));
    QCOMPARE(Find<QLabel>("l_text1")->text(), QString("Destinations Host/IP we want to block"));
    QVERIFY(Find<QLabel>("l_rule_text")->text().startsWith("Here are all domainnames or IPs"));
    QCOMPARE(rules->count(), 0);
    entry->setText("ads.example");
    add->click();
    QCOMPARE(Lines(*BlockedDestinationsSnapshot().Get()), QStringList{"ads.example"});
    QCOMPARE(Lines(*AllowedClientsSnapshot().Get()), sorted);
    // Saved with the settings on "OK".
    ClickOk();
    QCOMPARE(QString::fromStdString(FileBytes("blockdest.cfg")), QString("ads.example\r\n"));
  }

  void RemoveRule() {
    PutFile("blockdest.cfg", "ads.example\r\nbanners.example\r\n");
    // The rule files are read with the store, which holds every setting from the first
    // start on: the rules are switched on after it.
    QVERIFY(ReadSettings(StoreFile()));
    Settings().userules = true;
    OpenDialog();
    Find<QComboBox>("cb_rule2show")->setCurrentIndex(1);
    auto* rules = Find<QListWidget>("lb_rules");
    auto* remove = Find<QPushButton>("btn_remove_rule");
    const std::shared_ptr<const TLineList> before = BlockedDestinationsSnapshot().Get();
    rules->clearSelection();
    remove->click();
    QCOMPARE(rules->count(), 2);
    QCOMPARE(Lines(BlockedDestinations()), (QStringList{"ads.example", "banners.example"}));
    QCOMPARE(BlockedDestinationsSnapshot().Get(), before);  // not even published again

    rules->item(0)->setSelected(true);
    remove->click();
    QCOMPARE(Items(rules), QStringList{"banners.example"});
    QCOMPARE(Lines(*BlockedDestinationsSnapshot().Get()), QStringList{"banners.example"});
  }

  // "Settings..." pauses the main timer until the dialog closes, however it closes; the
  // configuration notice opens it without the menu.
  void MainTimerPausedWhileOpen() {
    QAction* settings_item = nullptr;
    for (QAction* menu : window_->menuBar()->actions())
      for (QAction* item : menu->menu()->actions())
        if (item->text().remove('&') == "Settings...") settings_item = item;
    QVERIFY(settings_item != nullptr);
    window_->show();
    QVERIFY(agent_->Main()->MainTimerRunning());
    settings_item->trigger();
    QVERIFY(Dialog().isVisible());
    QCOMPARE(Dialog().windowModality(), Qt::WindowModal);
    QVERIFY(!agent_->Main()->MainTimerRunning());
    Dialog().close();
    QVERIFY(!Dialog().isVisible());
    QVERIFY(agent_->Main()->MainTimerRunning());

    ConfigCheckState().pending = true;
    agent_->Main()->MainTick();
    QVERIFY(Said().starts_with("Please check your configuration!\r"));
    QVERIFY(Dialog().isVisible());
    QCOMPARE(Dialog().windowModality(), Qt::NonModal);
    QVERIFY(!agent_->Main()->MainTimerRunning());
    ClickCancel();
    QVERIFY(agent_->Main()->MainTimerRunning());

    // Quitting with the dialog open takes it away without waking the timers.
    settings_item->trigger();
    window_->RequestQuit();
    QVERIFY(!Dialog().isVisible());
    QVERIFY(!agent_->Main()->MainTimerRunning());
  }

  void AbortCountFollowsTheFastTimer() {
    OpenDialog();
    auto* count = Find<QLabel>("l_aborts");
    QCOMPARE(count->text(), QString("0"));
    agent_->SessionContext().outgoing_aborts = 5;
    agent_->Main()->FastTick();
    QCOMPARE(count->text(), QString("5"));
  }

  // ---- skins

  void SkinFromTheToolChangesTheLook() {
    const std::string path =
        MakeSkin("dusk.skin", {"--name", "Test Dusk", "--label-font", "DejaVu Serif:11:bi", "--list-font",
                               "DejaVu Sans Mono:8", "--label-text", "102030", "--list-text", "405060",
                               "--window-color", "708090", "--list-color", "a0b0c0", "--picture-size", "40x20"});
    window_->show();
    const QImage built_in = window_->ModePictureShown().toImage();
    OpenDialog();
    Dialog().LoadSkinFile(QString::fromStdString(path));
    QCOMPARE(Said(), std::string("You loaded the Skin named \"Test Dusk\""));
    QCOMPARE(Find<QLineEdit>("edit_skinname")->text(), QString::fromStdString(path));

    auto* port = window_->findChild<QLabel*>("lbl_port");
    QCOMPARE(port->font().family(), QString("DejaVu Serif"));
    QCOMPARE(port->font().pointSize(), 11);
    QVERIFY(port->font().bold() && port->font().italic());
    QCOMPARE(port->palette().color(QPalette::WindowText), QColor(0x10, 0x20, 0x30));
    for (const char* plain : {"lbl_hint", "lbl_reason"}) {
      QFont font = window_->findChild<QLabel*>(plain)->font();
      QCOMPARE(font.family(), QString("DejaVu Serif"));
      QVERIFY(!font.bold() && !font.italic());
    }
    for (const char* list : {"Memo1", "Memo2", "Memo3", "ListBox1", "ComboBox1"}) {
      QWidget* view = window_->findChild<QWidget*>(list);
      QCOMPARE(view->font().family(), QString("DejaVu Sans Mono"));
      QCOMPARE(view->palette().color(QPalette::Base), QColor(0xa0, 0xb0, 0xc0));
      QCOMPARE(view->palette().color(QPalette::Text), QColor(0x40, 0x50, 0x60));
    }
    // The background picture covers the client area; the status bar below it takes the
    // window colour, and its panels the label colour and font without the style.
    QWidget* area = window_->centralWidget();
    QVERIFY(area->autoFillBackground());
    QVERIFY(!area->palette().brush(QPalette::Window).texture().isNull());
    QStatusBar* bar = window_->statusBar();
    QVERIFY(bar->autoFillBackground());
    QCOMPARE(bar->palette().color(QPalette::Window), QColor(0x70, 0x80, 0x90));
    for (QLabel* panel : bar->findChildren<QLabel*>()) {
      QCOMPARE(panel->palette().color(QPalette::WindowText), QColor(0x10, 0x20, 0x30));
      QCOMPARE(panel->font().family(), QString("DejaVu Serif"));
      QVERIFY(!panel->font().bold() && !panel->font().italic());
    }
    for (int mode = 0; mode < 3; ++mode) QCOMPARE(window_->ModePictureOf(mode).size(), QSize(40, 20));
    QVERIFY(window_->ModePictureShown().toImage() != built_in);
    QCOMPARE(window_->ModePictureShown().toImage(), window_->ModePictureOf(0).toImage());
    // "OK" keeps the chosen file for the next start.
    ClickOk();
    QCOMPARE(Settings().skin_path, path);
  }

  // A skin without pictures keeps the built-in ones; a mode change shows the skin's.
  void AbsentPicturesKeepTheBuiltInOnes() {
    const std::string path = MakeSkin("plain.skin", {"--no-pictures", "--no-background", "--window-color", "2e3440"});
    window_->show();
    const QImage built_in = window_->ModePictureShown().toImage();
    std::string name, error;
    QVERIFY(LoadSkinInto(*window_, path, name, error));
    QCOMPARE(window_->ModePictureShown().toImage(), built_in);
    // Without a background picture the window colour fills the client area.
    QVERIFY(window_->centralWidget()->palette().brush(QPalette::Window).texture().isNull());
    QCOMPARE(window_->centralWidget()->palette().color(QPalette::Window), QColor(46, 52, 64));

    const std::string pictures = MakeSkin("pictures.skin", {"--picture-size", "200x100"});
    QVERIFY(LoadSkinInto(*window_, pictures, name, error));
    // Larger than the place it is shown in, and not stretched: its middle is shown.
    QCOMPARE(window_->ModePictureOf(2).size(), built_in.size());
    agent_->Routes()->SetSurfMode(2, srUser, "");
    QTRY_COMPARE_WITH_TIMEOUT(window_->ModePictureShown().toImage(), window_->ModePictureOf(2).toImage(), 10000);
  }

  // A dialog goes centred over its window and is moved onto the screen where it would stick
  // out, top and left edges last, so that its title bar can be reached.
  void DialogsAreCentredOnTheScreen() {
    const QRect screen(0, 0, 1000, 800);
    const struct {
      const char* name;
      QRect over;
      QSize dialog;
      QPoint expected;
    } cases[] = {
        {"centred", QRect(300, 200, 400, 300), QSize(200, 100), QPoint(400, 300)},
        {"window at the top", QRect(300, 0, 400, 100), QSize(300, 400), QPoint(350, 0)},
        {"window off the right", QRect(900, 300, 400, 300), QSize(300, 200), QPoint(700, 350)},
        {"larger than the screen", QRect(300, 200, 400, 300), QSize(1200, 900), QPoint(0, 0)},
    };
    for (const auto& c : cases) QCOMPARE(CentredPosition(c.over, c.dialog, screen), c.expected);
  }

  // File > "Load Skin": the file dialog, then the same steps, and the file is kept at once.
  void MainMenuLoadSkinKeepsTheFile() {
    const std::string path = MakeSkin("menu.skin", {"--name", "Menu"});
    window_->show();
    window_->move(window_->screen()->availableGeometry().topLeft());
    QAction* load = window_->menuBar()->actions().at(0)->menu()->actions().at(0);
    QCOMPARE(load->text().remove('&'), QString("Load Skin"));
    load->trigger();
    QFileDialog* files = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "SkinFileDialog" && w->isVisible()) files = qobject_cast<QFileDialog*>(w);
    QVERIFY(files != nullptr);
    // Over the window, and on the screen with room for its title bar above it, though the
    // window is at the screen's top.
    const QRect room = window_->screen()->availableGeometry();
    const int title = files->style()->pixelMetric(QStyle::PM_TitleBarHeight);
    QVERIFY2(room.contains(QRect(files->pos(), files->size() + QSize(0, title))),
             qPrintable(QString("%1,%2 %3x%4").arg(files->x()).arg(files->y()).arg(files->width()).arg(files->height())));
    // It starts among the sample skins, showing skin files.
    QCOMPARE(QDir(files->directory()).absolutePath(), QDir(SkinsDir()).absolutePath());
    QVERIFY(QFileInfo::exists(SkinsDir() + "/dusk.skin"));
    QVERIFY(QFileInfo::exists(SkinsDir() + "/meadow.skin"));
    QVERIFY(files->nameFilters().first().contains("*.skin"));
    files->selectFile(QString::fromStdString(path));
    static_cast<QDialog*>(files)->accept();  // QFileDialog hides it; the dialog button calls it
    QCOMPARE(Said(), std::string("You loaded the Skin named \"Menu\""));
    QCOMPARE(Settings().skin_path, path);
    QVERIFY(!Dialog().isVisible());
  }

  void SetDefaultSkinLeavesTheLookUntilRestart() {
    const std::string path = MakeSkin("dusk.skin", {});
    window_->show();
    std::string name, error;
    QVERIFY(LoadSkinInto(*window_, path, name, error));
    Settings().skin_path = path;
    const Look skinned = LookOf(*window_);
    OpenDialog();
    Find<QPushButton>("btn_default_skin")->click();
    QCOMPARE(Said(), std::string("The Default Skin will be restored after the next restart of this program"));
    QCOMPARE(Find<QLineEdit>("edit_skinname")->text(), QString());
    QCOMPARE(Settings().skin_path, std::string());
    QVERIFY(LookOf(*window_) == skinned);
    ClickCancel();
    QCOMPARE(Settings().skin_path, std::string());
  }

  // The first showing loads the stored skin; one that does not load is forgotten.
  void FirstShowLoadsTheStoredSkin() {
    const std::string good = MakeSkin("good.skin", {"--window-color", "112233", "--no-background"});
    const std::string corrupt = DataPath("corrupt.skin");
    PutFile(corrupt, FileBytes(good).substr(0, 100));
    struct Case {
      std::string path;
      bool loads;
    } cases[] = {{good, true}, {corrupt, false}, {DataPath("missing.skin"), false}};
    for (const Case& c : cases) {
      prompt_->said.clear();
      window_ = std::make_unique<Tfrm_main>(*agent_, true);
      const Look before = LookOf(*window_);
      Settings().skin_path = c.path;
      window_->show();
      QCOMPARE(Settings().skin_path, c.loads ? c.path : std::string());
      QCOMPARE(window_->centralWidget()->palette().color(QPalette::Window) == QColor(0x11, 0x22, 0x33), c.loads);
      if (!c.loads) {
        QCOMPARE(Said(), std::string(Tfrm_settings::kSkinError));
        QVERIFY(LookOf(*window_) == before);
      }
      // Only the first showing loads it.
      window_->hide();
      prompt_->said.clear();
      window_->show();
      QVERIFY(prompt_->said.empty());
    }
  }

  // A damaged skin file, cut short or with a byte changed anywhere, gives the error
  // message and leaves the window as it was.
  void DamagedSkinFilesGiveTheError() {
    const std::string bytes = FileBytes(SmallSkin());
    QVERIFY(bytes.size() > 100);
    window_->show();
    OpenDialog();
    const Look before = LookOf(*window_);
    const std::string path = DataPath("damaged.skin");
    auto expect_error = [&](const std::string& damaged) {
      PutFile(path, damaged);
      prompt_->said.clear();
      Dialog().LoadSkinFile(QString::fromStdString(path));
      if (Said() != Tfrm_settings::kSkinError) return false;
      return LookOf(*window_) == before;
    };
    for (size_t length = 0; length < bytes.size(); ++length)
      QVERIFY2(expect_error(bytes.substr(0, length)), qPrintable(QString("cut at %1").arg(length)));
    for (size_t at = 0; at < bytes.size(); ++at) {
      std::string flipped = bytes;
      flipped[at] = static_cast<char>(flipped[at] ^ 0x5a);
      QVERIFY2(expect_error(flipped), qPrintable(QString("byte %1 changed").arg(at)));
    }
    // The file stays chosen: "OK" keeps it, and the next start will drop it.
    QCOMPARE(Find<QLineEdit>("edit_skinname")->text(), QString::fromStdString(path));
    ClickOk();
    QCOMPARE(Settings().skin_path, path);
  }

  // A well-formed file whose picture is not a bitmap Qt can read is as bad as a corrupt
  // file; a picture cut short anywhere never crashes the loader.
  void UnreadablePicturesGiveTheError() {
    TSkin skin;
    std::string error;
    QVERIFY(ReadSkin(FileBytes(SmallSkin()), skin, error));
    const std::string bitmap = *skin.pictures[1];
    window_->show();
    const Look before = LookOf(*window_);
    const std::string path = DataPath("pictures.skin");
    struct Case {
      const char* what;
      std::string picture;
    } cases[] = {
        {"not a bitmap", "GIF89a, certainly not a bitmap"},
        {"empty", ""},
        {"header only", bitmap.substr(0, 14)},
        {"no pixels", bitmap.substr(0, 54)},
    };
    for (const Case& c : cases) {
      TSkin bad = skin;
      bad.pictures[1] = c.picture;
      PutFile(path, WriteSkin(bad));
      prompt_->said.clear();
      Dialog().LoadSkinFile(QString::fromStdString(path));
      QVERIFY2(Said() == Tfrm_settings::kSkinError, c.what);
      QVERIFY2(LookOf(*window_) == before, c.what);
    }
    for (size_t length = 0; length < bitmap.size(); ++length) {
      TSkin cut = skin;
      cut.pictures[0] = bitmap.substr(0, length);
      PutFile(path, WriteSkin(cut));
      std::string name;
      LoadSkinInto(*window_, path, name, error);  // either outcome, but no crash
    }
  }
};

}  // namespace mk

int main(int argc, char** argv) {
  mk::TApplication app(argc, argv);
  mk::SettingsDialogTest test;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&test, argc, argv);
}
#include "settings_dialog_test.moc"
