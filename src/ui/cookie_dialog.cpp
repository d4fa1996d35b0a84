/*
 * Builds the cookie control dialog: a rules page that edits a copy of the rule lines, and a log
 * page that shows the cookie log and follows it live while the dialog is shown. A non-spontaneous
 * show refills both lists and subscribes to the log; a non-spontaneous hide, or destruction,
 * unsubscribes, and such a hide also cancels an open rule editor. Adding, editing and turning a
 * log row into a rule all go through the shared Tfrm_editrule and the process-wide EditedRule
 * pair, and the list changes only in the editor's callback. OK writes the list back into the rule
 * lines, publishes them and saves them.
 */
#include "ui/cookie_dialog.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHideEvent>
#include <QPushButton>
#include <QShowEvent>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include "app/agent.h"
#include "common/prompt.h"
#include "common/settings.h"
#include "common/text_fields.h"
#include "engine/cookie_filter.h"
#include "engine/cookie_log.h"
#include "ui/log_follow.h"

namespace mk {
namespace {

// These are the column indices of the log list; they follow the header labels given in
// BuildLogPage.
enum LogColumn { kLogSite, kLogAction, kLogStatus, kLogTime, kLogContent };

QTreeWidget* MakeReportList(const char* name, const QStringList& columns, QWidget* parent) {
  auto* list = new QTreeWidget(parent);
  list->setObjectName(name);
  list->setRootIsDecorated(false);
  list->setUniformRowHeights(true);
  list->setAllColumnsShowFocus(true);
  list->setHeaderLabels(columns);
  // A custom context menu policy makes right clicks emit customContextMenuRequested, which each
  // page connects to its own pop-up menu.
  list->setContextMenuPolicy(Qt::CustomContextMenu);
  return list;
}

QPushButton* MakeButton(const char* name, const char* caption, QWidget* parent) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(name);
  return button;
}

QCheckBox* MakeCheckBox(const char* name, const char* caption, QWidget* parent) {
  auto* box = new QCheckBox(caption, parent);
  box->setObjectName(name);
  return box;
}

// A check box changes its setting at once, for the sessions too; it is stored with the
// other settings.
void ConnectSetting(QCheckBox* box, bool TSettings::*setting) {
  // This listens to clicked, which only user action emits, so FormShow's setChecked calls do not
  // write or publish the settings.
  QObject::connect(box, &QCheckBox::clicked, box, [setting](bool on) {
    Settings().*setting = on;
    PublishSettings();
  });
}

QTreeWidgetItem* MakeRuleRow(const QString& site, int permission) {
  auto* row = new QTreeWidgetItem(QStringList{site});
  // A permission below 0 leaves the status column empty; any value from 0 up must be a valid index
  // into kPermissionTexts.
  if (permission >= 0) row->setText(1, kPermissionTexts[static_cast<size_t>(permission)]);
  return row;
}

// The first selected row in list order (the order of selection does not count).
QTreeWidgetItem* FirstSelected(QTreeWidget* list) {
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    if (list->topLevelItem(i)->isSelected()) return list->topLevelItem(i);
  return nullptr;
}

QStringList LogRowTexts(const CookieLogRow& row) {
  return {QString::fromStdString(row.Site), QString::fromStdString(row.Action), QString::fromStdString(row.Status),
          QString::fromStdString(row.Time), QString::fromStdString(row.Content)};
}

// Widens the given columns to show the texts of `rows` and their headings whole; never
// narrows them, so the user's widths and a busy log's columns stay put.
void FitColumns(QTreeWidget* list, const QList<QTreeWidgetItem*>& rows, std::initializer_list<int> columns) {
  QHeaderView* header = list->header();
  const QFontMetrics metrics(list->font());
  // The room left beyond the text is twice the style's focus frame margin plus 16 px.
  const int padding = 2 * list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 16;
  for (int column : columns) {
    // Starting from the larger of the current width and the heading's size hint is what keeps a
    // column from narrowing.
    int width = std::max(header->sectionSize(column), header->sectionSizeHint(column));
    for (const QTreeWidgetItem* row : rows)
      width = std::max(width, metrics.horizontalAdvance(row->text(column)) + padding);
    // The resize is skipped when nothing grew, so an unchanged column emits no section resize.
    if (width != header->sectionSize(column)) header->resizeSection(column, width);
  }
}

}  // namespace

Tfrm_cookie::Tfrm_cookie(TLineList& rule_lines, QWidget* parent) : QDialog(parent), rule_lines_(rule_lines) {
  setObjectName("Tfrm_cookie");
  setWindowTitle("Murkeler - Cookie Control");
  pages_ = new QTabWidget(this);
  pages_->setObjectName("PageControl1");
  pages_->addTab(BuildRulesPage(), "Cookie Rules");
  pages_->addTab(BuildLogPage(), "Cookie Log");

  auto* ok = MakeButton("btn_ok", "OK", this);
  connect(ok, &QPushButton::clicked, this, &Tfrm_cookie::btn_okClick);
  auto* cancel = MakeButton("btn_cancel", "Cancel", this);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(pages_, 1);
  layout->addLayout(buttons);

  // One rule editor serves the dialog for its whole life and is reused by every add, edit and
  // make-to-rule request.
  editrule_ = new Tfrm_editrule(this);
  resize(480, 400);
}

Tfrm_cookie::~Tfrm_cookie() {
  // The log subscription calls back into this dialog, so it has to end before the dialog is gone.
  StopFollowingLog();
}

QWidget* Tfrm_cookie::BuildRulesPage() {
  auto* page = new QWidget(this);
  page->setObjectName("TabSheet1");
  chk_usecc_ = MakeCheckBox("chk_usecc", "Enable Cookie Rules", page);
  ConnectSetting(chk_usecc_, &TSettings::use_cc);
  chk_blockrest_ = MakeCheckBox("chk_blockrest", "Block the rest (default)", page);
  QFont bold = chk_blockrest_->font();
  bold.setBold(true);
  chk_blockrest_->setFont(bold);
  ConnectSetting(chk_blockrest_, &TSettings::blockrest);

  rules_ = MakeReportList("ListView1", {"Site", "Status"}, page);
  rules_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  rules_->header()->resizeSection(0, 260);
  connect(rules_, &QTreeWidget::itemDoubleClicked, this, [this] { EditRule(); });

  rules_menu_ = new QMenu(rules_);
  rules_menu_->setObjectName("PopupMenu1");
  connect(rules_menu_->addAction("&Add Rule"), &QAction::triggered, this, &Tfrm_cookie::AddRule);
  connect(rules_menu_->addAction("&Edit Rule"), &QAction::triggered, this, &Tfrm_cookie::EditRule);
  connect(rules_menu_->addAction("&Del Rule"), &QAction::triggered, this, &Tfrm_cookie::DelRule);
  connect(rules_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { rules_menu_->popup(rules_->viewport()->mapToGlobal(at)); });

  auto* add = MakeButton("btn_add", "Add Rule", page);
  connect(add, &QPushButton::clicked, this, &Tfrm_cookie::AddRule);
  auto* edit = MakeButton("btn_edit", "Edit Rule", page);
  connect(edit, &QPushButton::clicked, this, &Tfrm_cookie::EditRule);
  auto* del = MakeButton("btn_del", "Del Rule", page);
  connect(del, &QPushButton::clicked, this, &Tfrm_cookie::DelRule);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(add);
  buttons->addWidget(edit);
  buttons->addWidget(del);
  buttons->addStretch(1);
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(chk_usecc_);
  layout->addWidget(chk_blockrest_);
  layout->addWidget(rules_, 1);
  layout->addLayout(buttons);
  return page;
}

QWidget* Tfrm_cookie::BuildLogPage() {
  auto* page = new QWidget(this);
  page->setObjectName("TabSheet2");
  chk_log_cookies_ = MakeCheckBox("chk_log_cookies", "Enable Cookie Log", page);
  ConnectSetting(chk_log_cookies_, &TSettings::log_cookies);

  log_ = MakeReportList("ListView2", {"Site", "Action", "Status", "Time", "Content"}, page);
  log_->setSelectionMode(QAbstractItemView::SingleSelection);
  // The content can be long: it is read through "Show Content", not in the list.
  log_->setColumnHidden(kLogContent, true);
  log_->header()->resizeSection(kLogSite, 170);
  connect(log_, &QTreeWidget::itemDoubleClicked, this, [this] { ShowContent(); });

  log_menu_ = new QMenu(log_);
  log_menu_->setObjectName("PopupMenu2");
  connect(log_menu_->addAction("&Make to Rule"), &QAction::triggered, this, &Tfrm_cookie::MakeToRule);
  connect(log_menu_->addAction("&Show Content"), &QAction::triggered, this, &Tfrm_cookie::ShowContent);
  connect(log_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { log_menu_->popup(log_->viewport()->mapToGlobal(at)); });

  auto* make = MakeButton("btn_make", "Make to Rule", page);
  connect(make, &QPushButton::clicked, this, &Tfrm_cookie::MakeToRule);
  auto* show = MakeButton("btn_show", "Show Content", page);
  connect(show, &QPushButton::clicked, this, &Tfrm_cookie::ShowContent);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(make);
  buttons->addWidget(show);
  buttons->addStretch(1);
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(chk_log_cookies_);
  layout->addWidget(log_, 1);
  layout->addLayout(buttons);
  return page;
}

void Tfrm_cookie::ShowPage(Page page) {
  // Page values match the tab order set in the constructor: rules first, log second.
  pages_->setCurrentIndex(static_cast<int>(page));
}

void Tfrm_cookie::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A window restored from being minimised was never closed: it keeps what it shows.
  if (!event->spontaneous()) FormShow();
}

void Tfrm_cookie::hideEvent(QHideEvent* event) {
  QDialog::hideEvent(event);
  // A spontaneous hide, such as minimising, keeps both the subscription and the open editor.
  if (event->spontaneous()) return;
  StopFollowingLog();
  // A rule still being edited belongs to the list this showing had; it ends unapplied.
  if (editrule_->isVisible()) editrule_->reject();
}

void Tfrm_cookie::FormShow() {
  FillLog();
  const TSettings& settings = Settings();
  chk_log_cookies_->setChecked(settings.log_cookies);
  chk_usecc_->setChecked(settings.use_cc);
  chk_blockrest_->setChecked(settings.blockrest);
  FillRules();
}

void Tfrm_cookie::FillRules() {
  rules_->clear();
  QList<QTreeWidgetItem*> rows;
  for (const std::string& line : rule_lines_.Lines()) {
    std::string site = TabField(line, 0);
    // A line whose first tab field is blank after trimming gives no row.
    if (TrimText(site).empty()) continue;
    std::string code = TabField(line, 1);
    // Only a single digit from 0 to 2 is a known code: "site<tab>1" shows Read Permission, while
    // "site<tab>12" shows an empty status.
    int permission = code.size() == 1 && code[0] >= '0' && code[0] <= '2' ? code[0] - '0' : -1;
    rows << MakeRuleRow(QString::fromStdString(site), permission);
  }
  rules_->addTopLevelItems(rows);
  FitColumns(rules_, rows, {0, 1});
}

void Tfrm_cookie::FillLog() {
  // Any earlier subscription ends first, so a refill never leaves two callbacks appending the same
  // rows.
  StopFollowingLog();
  log_->clear();
  TCookieLog& log = CookieLog();
  QList<QTreeWidgetItem*> rows;
  for (const CookieLogRow& row : log.Rows()) rows << new QTreeWidgetItem(LogRowTexts(row));
  log_->addTopLevelItems(rows);
  FitColumns(log_, rows, {kLogAction, kLogStatus, kLogTime});
  log_->scrollToBottom();
  // From here on, only additions counted past this value are appended.
  log_shown_ = log.AddedCount();
  // The log changes on the app thread only, which is this one: rows can go straight in.
  log_token_ = log.Subscribe([this] { AppendNewDecisions(); });
}

void Tfrm_cookie::AppendNewDecisions() {
  TCookieLog& log = CookieLog();
  // New rows are those added since the last catch-up, capped at what the log still holds: with 100
  // shown, 130 added and 20 rows kept, the last 20 rows are appended, and the other 10 were
  // already dropped by the log.
  uint64_t fresh = std::min<uint64_t>(log.AddedCount() - log_shown_, log.Rows().size());
  log_shown_ = log.AddedCount();
  if (fresh == 0) return;
  QList<QTreeWidgetItem*> rows;
  // This walks the last `fresh` rows of the log, oldest first, so the list keeps the log's order.
  for (auto row = log.Rows().end() - static_cast<std::ptrdiff_t>(fresh); row != log.Rows().end(); ++row)
    rows << new QTreeWidgetItem(LogRowTexts(*row));
  // New decisions come in at the end: a reader at the end follows them, one scrolled up
  // stays on the rows being read.
  TLogFollower* follower = TLogFollower::Of(log_);
  follower->BeginChange();
  log_->addTopLevelItems(rows);
  FitColumns(log_, rows, {kLogAction, kLogStatus, kLogTime});
  // An open dialog follows a busy log no further back than the log itself keeps.
  int dropped = 0;
  while (static_cast<size_t>(log_->topLevelItemCount()) > TCookieLog::kMaxRows) {
    // Rows leave from the top, the oldest end, and EndChange is told how many went.
    delete log_->takeTopLevelItem(0);
    ++dropped;
  }
  follower->EndChange(dropped);
}

void Tfrm_cookie::StopFollowingLog() {
  // Zero means no subscription, so a second call does nothing.
  if (log_token_ == 0) return;
  CookieLog().Unsubscribe(log_token_);
  log_token_ = 0;
}

bool Tfrm_cookie::TakeRow(QTreeWidget* list, QTreeWidgetItem*& row) {
  row = FirstSelected(list);
  if (row == nullptr) {
    Prompt().Message("Select an entry first");
    return false;
  }
  EditedRule().site = row->text(0).toStdString();
  // Only a rule row has a permission; a log row's first sub-item is its action.
  EditedRule().permission = std::max(0, PermissionIndex(row->text(1)));
  return true;
}

void Tfrm_cookie::AddRule() {
  // The editor opens with an empty site; the permission is left as it is.
  EditedRule().site.clear();
  editrule_->Edit(Tfrm_editrule::kAddTitle, [this](bool accepted) {
    const EditedCookieRule& rule = EditedRule();
    // Nothing is added when the editor was cancelled or the site is blank after trimming.
    if (!accepted || TrimText(rule.site).empty()) return;
    rules_->addTopLevelItem(MakeRuleRow(QString::fromStdString(rule.site), rule.permission));
  });
}

void Tfrm_cookie::EditRule() {
  QTreeWidgetItem* row = nullptr;
  if (!TakeRow(rules_, row)) return;
  // The row is found again by its place and text: a rule deleted meanwhile is not
  // brought back, and no other row is changed in its stead.
  int index = rules_->indexOfTopLevelItem(row);
  QString caption = row->text(0);
  editrule_->Edit(Tfrm_editrule::kEditTitle, [this, index, caption](bool accepted) {
    // The index may be past the end when rows were deleted while the editor was open.
    if (!accepted || index >= rules_->topLevelItemCount()) return;
    QTreeWidgetItem* edited = rules_->topLevelItem(index);
    if (edited->text(0) != caption) return;
    const EditedCookieRule& rule = EditedRule();
    edited->setText(0, QString::fromStdString(rule.site));
    edited->setText(1, kPermissionTexts[static_cast<size_t>(rule.permission)]);
  });
}

void Tfrm_cookie::DelRule() {
  if (rules_->topLevelItemCount() == 0) {
    Prompt().Message("There are no entries you could remove!");
    return;
  }
  // This works on the whole selection, unlike editing, which takes one row.
  QList<QTreeWidgetItem*> selected = rules_->selectedItems();
  if (selected.isEmpty()) {
    Prompt().Message("Select some entries first!");
    return;
  }
  // Deleting a QTreeWidgetItem also takes it out of its tree.
  qDeleteAll(selected);
}

void Tfrm_cookie::MakeToRule() {
  QTreeWidgetItem* row = nullptr;
  // TakeRow puts the log row's site into the exchanged rule, so the editor opens with it.
  if (!TakeRow(log_, row)) return;
  // A log row becomes a new rule.
  editrule_->Edit(Tfrm_editrule::kAddTitle, [this](bool accepted) {
    // Apply has already refused a blank site before it accepts.
    if (!accepted) return;
    const EditedCookieRule& rule = EditedRule();
    rules_->addTopLevelItem(MakeRuleRow(QString::fromStdString(rule.site), rule.permission));
  });
}

void Tfrm_cookie::ShowContent() {
  QTreeWidgetItem* row = nullptr;
  if (!TakeRow(log_, row)) return;
  // The content column is hidden, but its text is still kept in the row, so it can be read here.
  Prompt().Information(row->text(kLogContent).toStdString());
}

void Tfrm_cookie::btn_okClick() {
  // The rule lines are rebuilt from the list, not merged: deleted rows vanish, and the list order
  // becomes the file order.
  rule_lines_.Clear();
  for (int i = 0; i < rules_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = rules_->topLevelItem(i);
    std::string line = row->text(0).toStdString();
    if (TrimText(line).empty()) continue;
    int permission = PermissionIndex(row->text(1));
    // A row with an unknown status is written as the site alone, "site" instead of "site<tab>2",
    // and FillRules reads that back with an empty status.
    if (permission >= 0) line += '\t' + std::to_string(permission);
    rule_lines_.Add(line);
  }
  // The sessions get the finished list in one piece, whether or not it reaches the disk.
  PublishCookieRules(rule_lines_);
  SaveLines(rule_lines_, kCookieRulesFile);
  // accept hides the dialog, and hideEvent then ends the log subscription.
  accept();
}

}  // namespace mk
