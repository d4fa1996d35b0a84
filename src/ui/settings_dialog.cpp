/*
 * Builds the settings dialog: five tab pages of widgets made in the constructor, filled from the
 * shared settings whenever the program shows the dialog, and copied back on OK before the settings
 * are published and written to the store file. Some controls act at once instead of waiting for
 * OK: the SOCKS type, the fixed-IP and rules check boxes, and every rule added or removed write
 * into the shared settings or rule lists and publish them. OpenModal stops the main timer, and the
 * dialog's finished signal starts it again. A subscription to the agent's Main() keeps the aborts
 * count current. Load Skin opens a Qt file dialog sized and placed to fit the screen, then hands
 * the chosen file to OnLoadSkin.
 */
#include "ui/settings_dialog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <stdexcept>

#include "app/agent.h"
#include "app/exception_log.h"
#include "app/settings_store.h"
#include "common/prompt.h"
#include "common/settings.h"

namespace mk {
namespace {

// What each connection type makes the program do: "always online" types fetch the lists
// in the background, "on demand" ones only while the browser asks for pages (so that
// the program never brings a metered or on-demand link up by itself).
constexpr const char* kOnDemandNote =
    "With an on-demand connection the program fetches proxy and node lists only while you surf, so the first "
    "pages may wait for them, especially in SUPER Murkel Mode.";

// Indexed by the cb_con_type index, so the four texts follow the four choices in order.
const QString kConnectionHelp[] = {
    "You bring the connection up yourself (a mobile or metered link, a VPN). The program fetches its lists in the "
    "background while it runs.",
    QString("The connection comes up by itself when a page is asked for (a mobile or metered link that dials on "
            "demand).\n\n") +
        kOnDemandNote,
    "This machine is always online (a LAN, DSL, cable or Wi-Fi). The program fetches its lists in the background.",
    QString("This machine reaches the Internet through a LAN whose router connects on demand.\n\n") + kOnDemandNote,
};

// Indexed by the cb_firewall index: 0 is "No", 1 is "Yes".
const QString kFirewallHelp[] = {
    "You can use the Murkeler without any limitations",
    "ATTENTION:\nIn the moment only SOCKS 4, SOCKS 4A and SOCKS 5 Firewalls are supported. Please enter all necessary "
    "information at the tabsheet \"Firewall\" and ask your Network Adminstrator about further details how to "
    "configurate this program.\nPlease make sure you that your firewall settings are correct, otherwise each "
    "http-request may produce an error message in the firewall log.",
};

struct RuleView {
  const char* entry;
  const char* label;
  const char* description;
};
// Index 0 is the allowed-clients view and 1 the blocked-destinations view. This order must match
// RuleViewList, which maps index 1 to BlockedDestinations and every other index to AllowedClients.
const RuleView kRuleViews[] = {
    {"ALLOWED Clients (LAN Gateway)", "Client IP from",
     "All IPs in this list can use this Murkeler as proxy or as gateway from a LAN into the Internet"},
    {"BLOCKED Destinations (Content Control)", "Destinations Host/IP we want to block",
     "Here are all domainnames or IPs to which we want to block access to. It`s therefore an effective way to "
     "filter for example ad-banner or sex-content out!"},
};

template <typename Widget>
Widget* Named(Widget* widget, const char* name) {
  widget->setObjectName(name);
  return widget;
}

QLabel* WrappedLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  return label;
}

// Items keep the given order, so an item's position is its combo index, which several stored
// settings hold as a number.
QComboBox* Choices(const char* name, std::initializer_list<const char*> items, QWidget* parent) {
  auto* combo = Named(new QComboBox(parent), name);
  for (const char* item : items) combo->addItem(item);
  return combo;
}

std::string Text(const QLineEdit* edit) {
  return edit->text().toStdString();
}

// 1 to 65535, without leading zeros.
constexpr const char* kPortPattern =
    "[1-9][0-9]{0,3}|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-5]";

// A number in seconds: only what lies in its range can be typed.
QSpinBox* Seconds(const char* name, int least, int most, QWidget* parent) {
  auto* spin = Named(new QSpinBox(parent), name);
  spin->setRange(least, most);
  spin->setSuffix(" s");
  spin->setAccelerated(true);
  return spin;
}

// What "OK" takes from a spin box: a stored value the box could not show (outside its
// range) stays as it was unless the user changed it.
int SpinValue(const QSpinBox* spin, int stored) {
  // Example: stored 0 with a range of 1 to kMaxTimeOut. The box shows 1, so an untouched box
  // returns 0; a box changed to 5 returns 5.
  const int shown = std::clamp(stored, spin->minimum(), spin->maximum());
  return spin->value() == shown ? stored : spin->value();
}

// One line at the top of a page: what it is for.
QLabel* PageIntro(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setObjectName("l_intro");
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

}  // namespace

// The pages are built first and FormCreate runs last, because it needs every widget to exist.
Tfrm_settings::Tfrm_settings(TAgent& agent, QWidget* parent) : QDialog(parent), agent_(agent) {
  setObjectName("Tfrm_settings");
  setWindowTitle("Murkeler - Settings");
  pages_ = Named(new QTabWidget(this), "PageControl1");
  pages_->addTab(BuildConnectionPage(), "Connection");
  pages_->addTab(BuildOptionsPage(), "Options");
  pages_->addTab(BuildFirewallPage(), "Firewall / Proxy");
  pages_->addTab(BuildRulesPage(), "Security Rules");
  pages_->addTab(BuildExpertPage(), "Expert");

  auto* ok = Named(new QPushButton("OK", this), "btn_ok");
  auto* cancel = Named(new QPushButton("Cancel", this), "btn_cancel");
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &Tfrm_settings::btn_okClick);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(pages_, 1);
  layout->addLayout(buttons);

  // However the dialog goes (OK, Cancel, the frame's close), the main timer goes on.
  connect(this, &QDialog::finished, this, [this] {
    if (agent_.Main() != nullptr) agent_.Main()->StartMainTimer();
  });
  // The token is kept for the destructor. Each notice from Main() refreshes the aborts count.
  if (agent_.Main() != nullptr) main_token_ = agent_.Main()->Subscribe([this] { ShowAborts(); });
  FormCreate();
}

Tfrm_settings::~Tfrm_settings() {
  if (agent_.Main() != nullptr) agent_.Main()->Unsubscribe(main_token_);
}

QWidget* Tfrm_settings::BuildConnectionPage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(WrappedLabel("How does this machine reach the Internet?", page));
  layout->addWidget(
      WrappedLabel("It decides when the program fetches its lists: in the background, or only while you surf.", page));
  cb_con_type_ = Choices("cb_con_type",
                         {"Connected by hand (mobile link, VPN)", "Connects on demand (mobile link)",
                          "Always online (LAN, DSL, cable, Wi-Fi)", "Through a LAN that connects on demand"},
                         page);
  // Both combos write into the one help label l_help1_, so the combo changed last decides the
  // text.
  connect(cb_con_type_, &QComboBox::currentIndexChanged, this, &Tfrm_settings::ShowConnectionHelp);
  layout->addWidget(cb_con_type_);
  layout->addWidget(new QLabel("Are you behind a firewall?", page));
  cb_firewall_ = Choices("cb_firewall", {"No", "Yes"}, page);
  connect(cb_firewall_, &QComboBox::currentIndexChanged, this, &Tfrm_settings::ShowFirewallHelp);
  layout->addWidget(cb_firewall_);
  layout->addWidget(new QLabel("Help:", page));
  l_help1_ = Named(WrappedLabel("", page), "l_help1");
  l_help1_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  layout->addWidget(l_help1_);
  layout->addStretch(1);
  return page;
}

QWidget* Tfrm_settings::BuildOptionsPage() {
  auto* page = new QWidget(this);
  auto* grid = new QGridLayout(page);
  int row = 0;
  chk_startmini_ = Named(new QCheckBox("Start minimized", page), "chk_startmini");
  grid->addWidget(chk_startmini_, row, 0);
  grid->addWidget(new QLabel("[Parameter /STARTMINI TRUE ]", page), row++, 1);
  grid->addWidget(new QLabel("Proxy List Loading URL:", page), row++, 0, 1, 2);
  edit_url_ = Named(new QLineEdit(page), "edit_url");
  grid->addWidget(edit_url_, row, 0);
  auto* default_url = Named(new QPushButton("Set Default URL", page), "btn_default_url");
  // This only fills the field; the URL is stored on OK, by CopyOut.
  connect(default_url, &QPushButton::clicked, this, [this] { edit_url_->setText(kDefaultUpdateUrl); });
  grid->addWidget(default_url, row++, 1);
  grid->addWidget(new QLabel("Local filename of the Proxy List:", page), row++, 0, 1, 2);
  edit_listname_ = Named(new QLineEdit(page), "edit_listname");
  grid->addWidget(edit_listname_, row++, 0, 1, 2);
  chk_autoloadlist_ = Named(new QCheckBox("Auto-Config (=Load Latest Proxies List automatically on startup)", page),
                            "chk_autoloadlist");
  grid->addWidget(chk_autoloadlist_, row++, 0, 1, 2);
  chk_autocheck_ = Named(new QCheckBox("Auto-Check (=Checks all proxies after an update)", page), "chk_autocheck");
  grid->addWidget(chk_autocheck_, row++, 0, 1, 2);
  chk_anononly_ = Named(new QCheckBox("Use anonymous proxies only (default)", page), "chk_anononly");
  grid->addWidget(chk_anononly_, row++, 0, 1, 2);
  chk_autochange_ =
      Named(new QCheckBox("Change to SUPER Murkel Mode as soon as there is a working link to the Murkel Network", page),
            "chk_autochange");
  grid->addWidget(chk_autochange_, row++, 0, 1, 2);
  grid->addWidget(new QLabel("Path and Filename of the Skin you want to use: (empty= default skin)", page), row++, 0, 1,
                  2);
  edit_skinname_ = Named(new QLineEdit(page), "edit_skinname");
  // Only the two buttons change it: a typed path would be a skin nobody checked.
  edit_skinname_->setReadOnly(true);
  edit_skinname_->setEnabled(false);
  grid->addWidget(edit_skinname_, row, 0);
  auto* skin_buttons = new QHBoxLayout;
  auto* load_skin = Named(new QPushButton("Load Skin", page), "btn_load_skin");
  // This dialog is the owner, and nothing runs after a pick beyond LoadSkinFile.
  connect(load_skin, &QPushButton::clicked, this, [this] { ChooseSkin(this); });
  auto* default_skin = Named(new QPushButton("Set Default Skin", page), "btn_default_skin");
  connect(default_skin, &QPushButton::clicked, this, &Tfrm_settings::SetDefaultSkin);
  skin_buttons->addWidget(load_skin);
  skin_buttons->addWidget(default_skin);
  grid->addLayout(skin_buttons, row++, 1);
  chk_provo_test_ = Named(new QCheckBox("Enable Provocative Proxy Filter Test", page), "chk_provo_test");
  grid->addWidget(chk_provo_test_, row++, 0, 1, 2);
  chk_stoponfailure_ = Named(new QCheckBox("Stop Surfing on Failure", page), "chk_stoponfailure");
  grid->addWidget(chk_stoponfailure_, row++, 0, 1, 2);
  grid->setRowStretch(row, 1);
  grid->setColumnStretch(0, 1);
  return page;
}

QWidget* Tfrm_settings::BuildFirewallPage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(
      PageIntro("Only when this machine reaches the Internet through a SOCKS server, or when its "
                "public address must be given by hand.",
                page));
  // The index is the stored `socks_type`: SOCKS 4A comes last so that 0 to 2 keep their meaning.
  cb_socks_type_ = Choices(
      "cb_socks_type",
      {"Don't use Socks Firewall", "Use Socks 4 Firewall", "Use Socks 5 Firewall", "Use Socks 4A Firewall"}, page);
  // activated fires on a user choice only, not on FormShow's setCurrentIndex, so showing the
  // dialog writes nothing back. A choice is stored and published at once, and Cancel does not take
  // it back.
  connect(cb_socks_type_, &QComboBox::activated, this, [this](int index) {
    Settings().socks_type = index;
    PublishSettings();
    EnableSocksFields(index);
  });
  layout->addWidget(cb_socks_type_);
  auto* grid = new QGridLayout;
  // Indexes 0 to 3 are address, port, login and password. FormShow, CopyOut and EnableSocksFields
  // all rely on this order of socks_edits_.
  static const char* const kCaptions[] = {"Socks Address:", "Socks Port:", "Socks Login:", "Socks Password:"};
  static const char* const kNames[] = {"edit_socks_addr", "edit_socks_port", "edit_socks_login", "edit_socks_pass"};
  for (int i = 0; i < 4; ++i) {
    socks_labels_[i] = new QLabel(kCaptions[i], page);
    socks_edits_[i] = Named(new QLineEdit(page), kNames[i]);
    // A port is a number from 1 to 65535; an empty field is no port.
    if (i == 1) socks_edits_[i]->setValidator(new QRegularExpressionValidator(QRegularExpression(kPortPattern), page));
    grid->addWidget(socks_labels_[i], i, 0);
    grid->addWidget(socks_edits_[i], i, 1);
  }
  layout->addLayout(grid);
  layout->addWidget(new QLabel("Attention:", page));
  layout->addWidget(
      WrappedLabel("Behind a SOCKS firewall, proxy checks go through it too: they work only where the proxies can "
                   "reach this machine's public address (set it below).",
                   page));
  layout->addWidget(WrappedLabel("Make also sure that you are allowed to run this program!", page));

  auto* group = new QGroupBox("Address Options:", page);
  auto* group_layout = new QGridLayout(group);
  chk_usefixedip_ = Named(new QCheckBox("Use a fixed public IP address", group), "chk_usefixedip");
  // clicked, unlike toggled, does not fire on FormShow's setChecked, so only the user's click
  // writes and publishes usefixedip.
  connect(chk_usefixedip_, &QCheckBox::clicked, this, [this](bool on) {
    Settings().usefixedip = on;
    PublishSettings();
    EnableFixedIp(on);
  });
  group_layout->addWidget(chk_usefixedip_, 0, 0, 1, 2);
  l_fixedip_ = new QLabel("Enter your Public IP here:", group);
  group_layout->addWidget(l_fixedip_, 1, 0);
  edit_fixedip_ = Named(new QLineEdit(group), "edit_fixedip");
  group_layout->addWidget(edit_fixedip_, 1, 1);
  group_layout->addWidget(
      WrappedLabel("If you don't use a fixed IP, Murkeler will try to determine your IP automatically", group), 2, 0, 1,
      2);
  layout->addWidget(group);
  layout->addStretch(1);
  return page;
}

QWidget* Tfrm_settings::BuildRulesPage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  chk_userules_ = Named(new QCheckBox("Enable Security Rules", page), "chk_userules");
  // As with the fixed IP, only a click writes userules; it applies at once and Cancel leaves it.
  connect(chk_userules_, &QCheckBox::clicked, this, [this](bool on) {
    Settings().userules = on;
    PublishSettings();
    EnableRules(on);
  });
  layout->addWidget(chk_userules_);
  layout->addWidget(
      PageIntro("Which other machines may use this program as their proxy, and which "
                "destinations nobody reaches through it.",
                page));

  rules_area_ = Named(new QWidget(page), "rules_area");
  auto* grid = new QGridLayout(rules_area_);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->addWidget(new QLabel("Choose the rule you want to edit:", rules_area_), 0, 0, 1, 3);
  // The entries come from kRuleViews, so the combo index and the kRuleViews index stay the same.
  cb_rule2show_ = Choices("cb_rule2show", {kRuleViews[0].entry, kRuleViews[1].entry}, rules_area_);
  // Switching reloads the list from the other rule list. Nothing can be lost, because every add or
  // remove was already stored.
  connect(cb_rule2show_, &QComboBox::currentIndexChanged, this, &Tfrm_settings::ShowRuleView);
  grid->addWidget(cb_rule2show_, 1, 0, 1, 3);
  l_rule_heading_ = Named(new QLabel(rules_area_), "l_rule_heading");
  grid->addWidget(l_rule_heading_, 2, 0, 1, 3);
  lb_rules_ = Named(new QListWidget(rules_area_), "lb_rules");
  grid->addWidget(lb_rules_, 3, 0);
  // The entry's label stays with its field, whatever height the list takes.
  auto* entry = new QVBoxLayout;
  l_text1_ = Named(new QLabel(rules_area_), "l_text1");
  entry->addWidget(l_text1_);
  Edit1_ = Named(new QLineEdit(rules_area_), "Edit1");
  l_text1_->setBuddy(Edit1_);
  entry->addWidget(Edit1_);
  auto* buttons = new QHBoxLayout;
  auto* add = Named(new QPushButton("Add Rule", rules_area_), "btn_add_rule");
  connect(add, &QPushButton::clicked, this, &Tfrm_settings::AddRule);
  // Return in the field adds the rule, as the button does.
  connect(Edit1_, &QLineEdit::returnPressed, add, &QPushButton::click);
  buttons->addWidget(add);
  auto* remove = Named(new QPushButton("Remove Rule", rules_area_), "btn_remove_rule");
  connect(remove, &QPushButton::clicked, this, &Tfrm_settings::RemoveRule);
  buttons->addWidget(remove);
  entry->addLayout(buttons);
  l_rule_text_ = Named(WrappedLabel("", rules_area_), "l_rule_text");
  l_rule_text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  l_rule_text_->setMinimumSize(217, 57);
  entry->addWidget(l_rule_text_);
  entry->addStretch(1);
  grid->addLayout(entry, 3, 1);
  grid->setColumnStretch(0, 1);
  layout->addWidget(rules_area_, 1);
  return page;
}

QWidget* Tfrm_settings::BuildExpertPage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(WrappedLabel("Please change these settings only if you have a clue what they are about!", page));
  auto* grid = new QGridLayout;
  grid->addWidget(new QLabel("Time Out for all the idle connections (in seconds):", page), 0, 0, 1, 2);
  grid->addWidget(new QLabel("- which haven't received anything:", page), 1, 0);
  // Stored values outside 1 to kMaxTimeOut are kept by SpinValue when OK is pressed.
  edit_anyrec_false_ = Seconds("edit_anyrec_false", 1, kMaxTimeOut, page);
  grid->addWidget(edit_anyrec_false_, 1, 1);
  grid->addWidget(new QLabel("- which have already received something:", page), 2, 0);
  edit_anyrec_true_ = Seconds("edit_anyrec_true", 1, kMaxTimeOut, page);
  grid->addWidget(edit_anyrec_true_, 2, 1);
  grid->setColumnStretch(2, 1);
  grid->addWidget(new QLabel("Number of Outgoing Connection Aborts:", page), 3, 0);
  l_aborts_ = Named(new QLabel("0", page), "l_aborts");
  grid->addWidget(l_aborts_, 3, 1);
  grid->addWidget(new QLabel("Participate in the Murkel Network :", page), 4, 0);
  // The combo index is the stored state_ipp.
  cb_ipp_ = Choices("cb_ipp", {"No", "Direct Node", "Relay Node"}, page);
  grid->addWidget(cb_ipp_, 4, 1);
  layout->addLayout(grid);

  auto* group = new QGroupBox("Selection of next Murkel Server:", page);
  auto* speed = new QGridLayout(group);
  rb_random_ = Named(new QRadioButton("Random Server (default)", group), "rb_random");
  rb_fast_ = Named(new QRadioButton("Only servers with a response time below this:", group), "rb_fast");
  rb_selection_ = Named(new QRadioButton("Connect only through this server:", group), "rb_selection");
  rb_fastest_ = Named(new QRadioButton("Connect only through the fastest one!", group), "rb_fastest");
  speed_group_ = new QButtonGroup(this);
  for (QRadioButton* rb : {rb_random_, rb_fast_, rb_selection_, rb_fastest_}) speed_group_->addButton(rb);
  // Only rb_fast_ and rb_selection_ enable this field and the selection proxy field (see
  // FormShow).
  edit_fasttime_ = Seconds("edit_fasttime", 1, kMaxFasttime, group);
  edit_selectionproxy_ = Named(new QLineEdit(group), "edit_selectionproxy");
  // Only these two touch the edits; the other two leave them as they are.
  connect(rb_fast_, &QRadioButton::toggled, this, [this](bool on) {
    if (!on) return;
    edit_fasttime_->setEnabled(true);
    edit_selectionproxy_->setEnabled(false);
  });
  connect(rb_selection_, &QRadioButton::toggled, this, [this](bool on) {
    if (!on) return;
    edit_selectionproxy_->setEnabled(true);
    edit_fasttime_->setEnabled(false);
  });
  speed->addWidget(rb_random_, 0, 0, 1, 3);
  speed->addWidget(rb_fast_, 1, 0);
  speed->addWidget(edit_fasttime_, 1, 1);
  speed->addWidget(new QLabel("<- value in seconds", group), 1, 2);
  speed->addWidget(rb_selection_, 2, 0);
  speed->addWidget(edit_selectionproxy_, 2, 1);
  // The syntax stands beside the field it is for.
  auto* syntax = new QHBoxLayout;
  syntax->addWidget(new QLabel("<- ip : portnumber", group));
  syntax->addSpacing(8);
  syntax->addWidget(new QLabel("Syntax:", group));
  syntax->addWidget(new QLabel("e.g. 10.0.0.9:8080", group));
  syntax->addStretch(1);
  speed->addLayout(syntax, 2, 2);
  speed->addWidget(rb_fastest_, 3, 0, 1, 3);
  speed->setColumnStretch(2, 1);
  layout->addWidget(group);
  layout->addStretch(1);
  return page;
}

// ---- showing

void Tfrm_settings::FormCreate() {
  // A freshly filled combo is already at index 0, so this emits no change. ShowRuleView is
  // therefore called directly; the same holds for the help calls below when a stored index is 0.
  cb_rule2show_->setCurrentIndex(0);
  ShowRuleView(0);
  const TSettings& s = Settings();
  // If the combo lacks the stored index, ShowConnectionHelp ignores it, and CopyOut writes
  // con_type only for a current index of 0 or more.
  cb_con_type_->setCurrentIndex(s.con_type);
  ShowConnectionHelp(s.con_type);
  cb_firewall_->setCurrentIndex(s.firewall ? 1 : 0);
  // Called after the connection help, so the firewall text is the one left showing.
  ShowFirewallHelp(s.firewall ? 1 : 0);
  ShowAborts();
}

void Tfrm_settings::showEvent(QShowEvent* event) {
  // Spontaneous show events come from the window system, for example a restore after minimising.
  // Only a show by the program refills the fields, so edits not yet confirmed survive a minimise.
  if (!event->spontaneous()) FormShow();
  QDialog::showEvent(event);
}

// Every field is overwritten from the shared settings, so edits left by an earlier Cancel are
// gone.
void Tfrm_settings::FormShow() {
  const TSettings& s = Settings();
  cb_con_type_->setCurrentIndex(s.con_type);
  cb_firewall_->setCurrentIndex(s.firewall ? 1 : 0);

  chk_startmini_->setChecked(s.startmini);
  edit_url_->setText(QString::fromStdString(s.httpproxy_updateurl));
  edit_listname_->setText(QString::fromStdString(s.httpproxy_listname));
  chk_autoloadlist_->setChecked(s.httpproxy_autoloadlist);
  chk_autocheck_->setChecked(s.httpproxy_autocheck);
  chk_anononly_->setChecked(s.anononly);
  chk_autochange_->setChecked(s.autochange);
  edit_skinname_->setText(QString::fromStdString(s.skin_path));
  chk_provo_test_->setChecked(s.provo_test);
  chk_stoponfailure_->setChecked(s.stoponfailure);

  cb_socks_type_->setCurrentIndex(s.socks_type);
  const std::string* socks_values[] = {&s.socks_addr, &s.socks_port, &s.socks_login, &s.socks_pass};
  for (size_t i = 0; i < socks_edits_.size(); ++i) socks_edits_[i]->setText(QString::fromStdString(*socks_values[i]));
  chk_usefixedip_->setChecked(s.usefixedip);
  edit_fixedip_->setText(QString::fromStdString(s.fixedip));

  chk_userules_->setChecked(s.userules);

  edit_anyrec_false_->setValue(s.anyrec_false);
  edit_anyrec_true_->setValue(s.anyrec_true);
  cb_ipp_->setCurrentIndex(s.state_ipp);

  // The helps are called by hand because setCurrentIndex emits nothing when the index is
  // unchanged; the firewall help again comes last.
  ShowConnectionHelp(cb_con_type_->currentIndex());
  ShowFirewallHelp(cb_firewall_->currentIndex());
  // These follow the stored values by hand: setCurrentIndex and setChecked do not trigger the
  // activated and clicked handlers that would otherwise do it.
  EnableSocksFields(s.socks_type);
  EnableFixedIp(s.usefixedip);
  EnableRules(s.userules);
  // The list may have been shown before the last change of its view.
  ShowRuleView(cb_rule2show_->currentIndex());

  // Both start disabled, and only the stored mode enables one; the toggled handlers never disable
  // their own field.
  edit_fasttime_->setEnabled(false);
  edit_selectionproxy_->setEnabled(false);
  // By SpeedModeValue.
  QRadioButton* const by_mode[] = {rb_random_, rb_fast_, rb_selection_, rb_fastest_};
  // A stored mode outside the four checks none, and "OK" then keeps it.
  speed_group_->setExclusive(false);
  // An exclusive group refuses to uncheck its checked button, so exclusivity is lifted while every
  // button is set. Example: a stored mode of 7 leaves all four unchecked.
  for (int mode = spRandom; mode <= spFastest; ++mode) by_mode[mode]->setChecked(mode == s.speed_mode);
  speed_group_->setExclusive(true);
  if (s.speed_mode == spFast) edit_fasttime_->setEnabled(true);
  if (s.speed_mode == spSelection) edit_selectionproxy_->setEnabled(true);
  // setValue clamps to the box's range; SpinValue later returns the stored number if the box is
  // left alone.
  edit_fasttime_->setValue(s.fasttime);
  edit_selectionproxy_->setText(QString::fromStdString(s.selectionproxy));
  ShowAborts();
}

// The timer is stopped even when the dialog is already up; the finished handler starts it again
// however the dialog closes.
void Tfrm_settings::OpenModal() {
  if (agent_.Main() != nullptr) agent_.Main()->StopMainTimer();
  if (isVisible()) {
    raise();
    activateWindow();
    return;
  }
  // open() shows the dialog window-modal and returns at once, so the caller's loop keeps running.
  open();
}

void Tfrm_settings::OpenNonModal() {
  if (!isVisible()) {
    // Modality is set only before showing; a dialog already visible keeps its modality and is just
    // raised.
    setWindowModality(Qt::NonModal);
    show();
  }
  raise();
  activateWindow();
}

void Tfrm_settings::ShowConnectionHelp(int index) {
  // Guards against an index of -1 or any index without a text.
  if (index < 0 || index >= static_cast<int>(std::size(kConnectionHelp))) return;
  l_help1_->setText(kConnectionHelp[index]);
  // The fixed size keeps the label the same for texts of any length, so the page does not reflow
  // when the choice changes.
  l_help1_->setFixedSize(481, 89);
}

void Tfrm_settings::ShowFirewallHelp(int index) {
  if (index < 0 || index >= static_cast<int>(std::size(kFirewallHelp))) return;
  l_help1_->setText(kFirewallHelp[index]);
  l_help1_->setFixedSize(481, 89);
}

void Tfrm_settings::EnableSocksFields(int socks_type) {
  // Address and port: SOCKS 4, 4A and 5. Login and password: SOCKS 5 only.
  const bool server = SocksChoice(socks_type).on;
  // Index 2 is "Use Socks 5 Firewall" in the combo's order. Example: type 3 (SOCKS 4A) enables the
  // address and port but not the login or password.
  const bool login = socks_type == 2;
  for (size_t i = 0; i < socks_edits_.size(); ++i) {
    const bool on = i < 2 ? server : login;
    socks_edits_[i]->setEnabled(on);
    socks_labels_[i]->setEnabled(on);
  }
}

void Tfrm_settings::EnableFixedIp(bool on) {
  edit_fixedip_->setEnabled(on);
  l_fixedip_->setEnabled(on);
}

void Tfrm_settings::EnableRules(bool on) {
  rules_area_->setEnabled(on);
}

void Tfrm_settings::ShowAborts() {
  // The count is 0 without Main(). The label is set only when the number changes.
  const QString count = QString::number(agent_.Main() != nullptr ? agent_.Main()->OutgoingAborts() : 0);
  if (l_aborts_->text() != count) l_aborts_->setText(count);
}

// ---- "OK"

void Tfrm_settings::CopyOut() {
  // Fields are written straight into the shared settings one by one, so an exception midway leaves
  // the earlier ones written.
  TSettings& s = Settings();
  s.stoponfailure = chk_stoponfailure_->isChecked();
  s.provo_test = chk_provo_test_->isChecked();
  // An index of -1 (nothing chosen) leaves the stored value; the same holds for con_type and
  // socks_type below.
  if (cb_ipp_->currentIndex() >= 0) s.state_ipp = cb_ipp_->currentIndex();
  s.firewall = cb_firewall_->currentIndex() == 1;
  s.skin_path = Text(edit_skinname_);

  s.fasttime = SpinValue(edit_fasttime_, s.fasttime);
  s.selectionproxy = Text(edit_selectionproxy_);

  // If no button is checked, speed_mode keeps its stored value.
  if (rb_random_->isChecked()) {
    s.speed_mode = spRandom;
  } else if (rb_fast_->isChecked()) {
    s.speed_mode = spFast;
  } else if (rb_selection_->isChecked()) {
    s.speed_mode = spSelection;
  } else if (rb_fastest_->isChecked()) {
    s.speed_mode = spFastest;
  }

  if (cb_con_type_->currentIndex() >= 0) s.con_type = cb_con_type_->currentIndex();

  // The spin boxes take whole numbers in their range only, so no time-out can fail here.
  s.anyrec_true = SpinValue(edit_anyrec_true_, s.anyrec_true);
  s.anyrec_false = SpinValue(edit_anyrec_false_, s.anyrec_false);

  s.autochange = chk_autochange_->isChecked();
  s.startmini = chk_startmini_->isChecked();
  s.httpproxy_autoloadlist = chk_autoloadlist_->isChecked();
  s.httpproxy_autocheck = chk_autocheck_->isChecked();
  s.anononly = chk_anononly_->isChecked();
  s.httpproxy_updateurl = Text(edit_url_);
  s.httpproxy_listname = Text(edit_listname_);
  s.socks_addr = Text(socks_edits_[0]);
  s.socks_port = Text(socks_edits_[1]);
  s.socks_login = Text(socks_edits_[2]);
  s.socks_pass = Text(socks_edits_[3]);
  if (cb_socks_type_->currentIndex() >= 0) s.socks_type = cb_socks_type_->currentIndex();
  s.usefixedip = chk_usefixedip_->isChecked();
  s.fixedip = Text(edit_fixedip_);
  s.userules = chk_userules_->isChecked();

  // The listener hands these to every session it starts from now on.
  if (agent_.Listener() != nullptr) ApplySocksSettings(*agent_.Listener(), s);
}

// Order: copy, publish, write the store file, then accept. accept() ends the dialog, and its
// finished signal starts the main timer again.
void Tfrm_settings::btn_okClick() {
  try {
    CopyOut();
  } catch (const std::exception& error) {
    // What was copied before the error stays, in memory and for the sessions; the dialog
    // stays open for the user to mend the number, and nothing is saved.
    PublishSettings();
    AppException(error);
    return;
  }
  PublishSettings();
  WriteSettings(agent_.Paths().store_file);
  accept();
}

// ---- rule lists

TLineList& Tfrm_settings::RuleViewList() {
  // Index 1 picks the blocked destinations; 0 or -1 picks the allowed clients.
  return cb_rule2show_->currentIndex() == 1 ? BlockedDestinations() : AllowedClients();
}

void Tfrm_settings::ShowRuleView(int view) {
  if (view < 0 || view > 1) return;
  l_rule_heading_->setText(QString(kRuleViews[view].entry) + ":");
  l_text1_->setText(kRuleViews[view].label);
  l_rule_text_->setText(kRuleViews[view].description);
  // The view is emptied and refilled, so it shows just what the list holds.
  lb_rules_->clear();
  for (const std::string& line : RuleViewList().Lines()) lb_rules_->addItem(QString::fromStdString(line));
}

void Tfrm_settings::StoreRuleView() {
  // The lines go in the order shown; a sorted list puts them in its own order and
  // drops a repeated one, so the view may show what the list no longer has twice.
  TLineList& list = RuleViewList();
  // The whole list is rebuilt from the view and published at once, so rule changes apply before OK
  // and survive Cancel.
  list.Clear();
  for (int i = 0; i < lb_rules_->count(); ++i) list.Add(lb_rules_->item(i)->text().toStdString());
  PublishRuleLists();
}

void Tfrm_settings::AddRule() {
  // The field's text is added as it stands, empty or not, and the field keeps its text.
  lb_rules_->addItem(Edit1_->text());
  StoreRuleView();
}

void Tfrm_settings::RemoveRule() {
  const QList<QListWidgetItem*> selected = lb_rules_->selectedItems();
  if (selected.isEmpty()) return;
  // Only the first selected item goes; deleting a QListWidgetItem takes it out of the list widget.
  delete selected.front();
  StoreRuleView();
}

// ---- skins

QString SkinsDir() {
  // Installed: <prefix>/bin/murkeler and <prefix>/share/murkeler/skins.
  const QString installed = QDir(QCoreApplication::applicationDirPath()).filePath("../share/murkeler/skins");
  // cleanPath drops the "..": "/usr/bin/../share/murkeler/skins" becomes
  // "/usr/share/murkeler/skins".
  if (QFileInfo(installed).isDir()) return QDir::cleanPath(installed);
  // Then the folder the build names; with neither present, the program's own folder.
  const QString built = QStringLiteral(MURKELER_BUILD_SKINS_DIR);
  if (QFileInfo(built).isDir()) return built;
  return QCoreApplication::applicationDirPath();
}

QPoint CentredPosition(const QRect& over, const QSize& dialog, const QRect& screen) {
  // Example: over (100,100) 800x600 with a 400x300 dialog gives (300,250). For a dialog 1200 high
  // on a 1080-high screen at 0, y = min(-200, -120) = -200, then max(0, -200) = 0, so the top
  // stays on screen.
  const QPoint centred(over.left() + (over.width() - dialog.width()) / 2,
                       over.top() + (over.height() - dialog.height()) / 2);
  // Left and top last: where the dialog is larger than the screen, its title bar and
  // its left edge stay reachable.
  const int x = std::max(screen.left(), std::min(centred.x(), screen.right() + 1 - dialog.width()));
  const int y = std::max(screen.top(), std::min(centred.y(), screen.bottom() + 1 - dialog.height()));
  return {x, y};
}

void Tfrm_settings::ChooseSkin(QWidget* over, std::function<void()> after_pick) {
  const std::string& current = Settings().skin_path;
  // The dialog starts in the current skin's folder, or in SkinsDir when no skin is set.
  const QString start = current.empty() ? SkinsDir() : QFileInfo(QString::fromStdString(current)).absolutePath();
  auto* dialog = new QFileDialog(over != nullptr ? over : this, "Load Skin", start);
  dialog->setObjectName("SkinFileDialog");
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setNameFilters({"Murkeler skins (*.skin)", "All files (*)"});
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  // Placed by hand: the window manager may put a dialog this large with its title bar
  // above the screen, where it cannot be moved. The frame adds the title bar's height.
  QWidget* parent = dialog->parentWidget();
  // The dialog always has a parent here (over or this); a parent not yet on any screen falls back
  // to the primary screen.
  const QScreen* screen = parent->screen() != nullptr ? parent->screen() : QGuiApplication::primaryScreen();
  const QRect room = screen->availableGeometry();
  const int title = style()->pixelMetric(QStyle::PM_TitleBarHeight);
  // The height leaves room for the title bar: with 1040 pixels available and a 30-pixel title, the
  // dialog is at most 1010 high.
  dialog->resize(dialog->sizeHint().boundedTo(room.size() - QSize(0, title)));
  // The dialog is centred over the owner's whole window frame, with the title bar's height added
  // to its size.
  dialog->move(CentredPosition(parent->window()->frameGeometry(), dialog->size() + QSize(0, title), room));
  // fileSelected comes only with an accepted file, so Cancel neither loads a skin nor calls
  // after_pick.
  connect(dialog, &QFileDialog::fileSelected, this, [this, after_pick = std::move(after_pick)](const QString& file) {
    LoadSkinFile(file);
    if (after_pick) after_pick();
  });
  dialog->open();
}

void Tfrm_settings::LoadSkinFile(const QString& path) {
  // The field shows the path even when the load fails. skin_path itself changes only when OK
  // copies this field out.
  edit_skinname_->setText(path);
  std::string name;
  // With no OnLoadSkin set, every pick reports the skin error.
  if (OnLoadSkin && OnLoadSkin(path.toStdString(), name)) {
    Prompt().Message(kLoadedSkin + ("\"" + name + "\""));
  } else {
    Prompt().Message(kSkinError);
  }
}

void Tfrm_settings::SetDefaultSkin() {
  edit_skinname_->clear();
  Prompt().Message(kDefaultSkinNotice);
  // Unlike Load Skin, this clears the stored path at once, without waiting for OK.
  Settings().skin_path.clear();
}

}  // namespace mk
