/*
 * Builds the proxy list window over a list and a checker it is given but does not own. A tab
 * widget holds the list view, backed by a table model, and the read-only checking log; a status
 * area below the tabs shows the legend, the status text, the remaining count and the animation.
 * The menu bar and the pop-up menu share one set of actions: list actions go to the commands
 * object, and check actions go straight to the checker. Each change the checker reports runs
 * ShowChecker, which updates only what differs and appends the log lines added since the last
 * call, tracked by a running count.
 */
#include "ui/list_window.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenuBar>
#include <QVBoxLayout>
#include <array>

#include "ui/check_pictures.h"
#include "ui/log_follow.h"

namespace mk {
namespace {

// One width per model column, in column order; since the size is kColumns, a longer list fails to
// compile and a shorter one leaves the remaining widths at 0.
constexpr std::array<int, TProxyTableModel::kColumns> kColumnWidths = {150, 55, 140, 65, 90, 70, 160};

// One entry of the status area's legend: the state's picture followed by its caption.
struct LegendEntry {
  CheckState state;
  const char* caption;
};
constexpr std::array<LegendEntry, 4> kLegend = {{
    {csTesting, "=testing is in progress"},
    {csWorking, "=proxy is working"},
    {csInvalid, "=invalid proxy"},
    {csQueued, "=proxy check is queued"},
}};

}  // namespace

// The build order matters: BuildStatusArea must create animator_ before Play is called, the log
// page must create log_ before the first ShowChecker, and popup_ only needs to exist by the time
// the first context menu is requested.
TForm1::TForm1(TProxyList& list, TCheckEngine& checker, QWidget* parent)
    : QMainWindow(parent),
      list_(list),
      checker_(checker),
      address_dialog_(this),
      file_dialog_(this),
      commands_(list, address_dialog_, file_dialog_, clipboard_),
      model_(list) {
  setObjectName("TForm1");
  setWindowTitle("Murkeler - Proxy Check");
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  pages_ = new QTabWidget(central);
  pages_->setObjectName("PageControl1");
  pages_->addTab(BuildListPage(), "Proxy List");
  pages_->addTab(BuildLogPage(), "Checking Log");
  layout->addWidget(pages_, 1);
  layout->addWidget(BuildStatusArea(central));
  setCentralWidget(central);
  BuildMenus();

  // The checker's first words may predate the window.
  log_lines_shown_ = checker_.LogLinesAdded() - checker_.CheckingLog().size();
  shown_animation_ = checker_.Animation();
  animator_->Play(CheckAnimationSet(shown_animation_));
  // The callback captures this, so the token is kept for the destructor's Unsubscribe.
  checker_token_ = checker_.Subscribe([this] { ShowChecker(); });
  // Fills the status, the count and the log once now rather than waiting for the checker's next
  // change.
  ShowChecker();
  resize(640, 480);
}

// Unsubscribing first means the checker cannot call ShowChecker on a window that is being torn
// down.
TForm1::~TForm1() {
  checker_.Unsubscribe(checker_token_);
  // The model and its selection go with this object's members, the view only later with
  // its children: it must not hold on to them until then.
  list_view_->setModel(nullptr);
}

QWidget* TForm1::BuildListPage() {
  auto* page = new QWidget(this);
  page->setObjectName("TabSheet1");
  auto* layout = new QVBoxLayout(page);

  list_view_ = new QTreeView(page);
  list_view_->setObjectName("ListView1");
  list_view_->setModel(&model_);
  list_view_->setSelectionModel(model_.Selection());
  list_view_->setRootIsDecorated(false);
  list_view_->setItemsExpandable(false);
  // Every row is one line high: the view then never measures rows to lay them out.
  list_view_->setUniformRowHeights(true);
  list_view_->setAllColumnsShowFocus(true);
  list_view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_view_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_view_->setIconSize(QSize(16, 16));
  // Sorting is a command that reorders the list once, not a sorted view of it.
  list_view_->setSortingEnabled(false);
  list_view_->header()->setSectionsClickable(true);
  list_view_->header()->setSortIndicatorShown(false);
  list_view_->header()->setStretchLastSection(true);
  for (size_t i = 0; i < kColumnWidths.size(); ++i)
    list_view_->header()->resizeSection(static_cast<int>(i), kColumnWidths[i]);
  // A header click goes to the commands as a column index; there is no sort indicator to keep in
  // step.
  connect(list_view_->header(), &QHeaderView::sectionClicked, this,
          [this](int column) { commands_.ColumnClickAt(column); });
  connect(list_view_, &QTreeView::doubleClicked, this, [this] { commands_.EditProxyProperties(); });
  list_view_->setContextMenuPolicy(Qt::CustomContextMenu);
  // The request's point is in viewport coordinates, so it is mapped to global coordinates for
  // popup().
  connect(list_view_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { popup_->popup(list_view_->viewport()->mapToGlobal(at)); });
  layout->addWidget(list_view_, 1);

  // Over an empty list, how to fill it; the list's menus stay reachable through it.
  empty_hint_ = new QLabel(kEmptyListHint, list_view_->viewport());
  empty_hint_->setObjectName("l_empty");
  empty_hint_->setWordWrap(true);
  empty_hint_->setAlignment(Qt::AlignCenter);
  empty_hint_->setMargin(24);
  empty_hint_->setForegroundRole(QPalette::PlaceholderText);
  empty_hint_->setAttribute(Qt::WA_TransparentForMouseEvents);
  // eventFilter catches the viewport's resizes so the hint keeps covering it.
  list_view_->viewport()->installEventFilter(this);
  // Insertions, removals and resets can each turn the list empty or non-empty.
  for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
    connect(&model_, signal, this, &TForm1::ShowEmptyHint);
  connect(&model_, &QAbstractItemModel::modelReset, this, &TForm1::ShowEmptyHint);
  ShowEmptyHint();
  return page;
}

QWidget* TForm1::BuildStatusArea(QWidget* parent) {
  // Outside the pages: the state of a run stays in view on the log page too, and what
  // changes here during a run (the count, the animation) does not make the page behind
  // it repaint.
  auto* area = new QWidget(parent);
  auto* layout = new QVBoxLayout(area);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* legend = new QHBoxLayout();
  for (const LegendEntry& entry : kLegend) {
    auto* picture = new QLabel(area);
    picture->setPixmap(CheckStatePicture(entry.state));
    legend->addWidget(picture);
    legend->addWidget(new QLabel(entry.caption, area));
    legend->addSpacing(8);
  }
  legend->addStretch(1);
  layout->addLayout(legend);

  auto* state = new QHBoxLayout();
  l_status_ = new QLabel(area);
  l_status_->setObjectName("l_status");
  state->addWidget(l_status_, 1);
  state->addWidget(new QLabel("Number of tasks to finish:", area));
  l_rest2check_ = new QLabel(area);
  l_rest2check_->setObjectName("l_rest2check");
  l_rest2check_->setMinimumWidth(40);
  state->addWidget(l_rest2check_);
  // Created here so the constructor can call Play on it right after the pages are built.
  animator_ = new TAnimator(area);
  animator_->setObjectName("Animator1");
  animator_->setFixedSize(36, 36);
  state->addWidget(animator_);
  layout->addLayout(state);
  return area;
}

QWidget* TForm1::BuildLogPage() {
  auto* page = new QWidget(this);
  page->setObjectName("TabSheet2");
  auto* layout = new QVBoxLayout(page);
  log_ = new QPlainTextEdit(page);
  log_->setObjectName("Memo1");
  log_->setReadOnly(true);
  log_->setLineWrapMode(QPlainTextEdit::NoWrap);
  // The document drops its first lines itself once it holds more.
  log_->setMaximumBlockCount(TCheckEngine::kLogLines);
  // Creates the follower now, as a child of the still-empty view, so it starts in following mode.
  TLogFollower::Of(log_);
  layout->addWidget(log_);
  return page;
}

// An empty shortcut leaves the action without one; the slot is a member of this window, connected
// to triggered.
QAction* TForm1::MakeAction(const char* name, const char* caption, const QKeySequence& shortcut,
                            void (TForm1::*slot)()) {
  auto* action = new QAction(caption, this);
  action->setObjectName(name);
  if (!shortcut.isEmpty()) {
    action->setShortcut(shortcut);
    // One action serves the menu bar and the pop-up menu: one shortcut, one state.
    action->setShortcutContext(Qt::WindowShortcut);
  }
  connect(action, &QAction::triggered, this, slot);
  return action;
}

void TForm1::BuildMenus() {
  act_load_ = MakeAction("LoadProxyList1", "&Load Proxy List", QKeySequence("Ctrl+O"), &TForm1::LoadList);
  act_save_ = MakeAction("SaveProxyList1", "&Save Proxy List", QKeySequence("Ctrl+S"), &TForm1::SaveList);
  act_close_ = MakeAction("CloseWindow1", "&Close Window", QKeySequence("Ctrl+Q"), &TForm1::CloseWindow);
  // Ctrl+W closes a window on this desktop; the menu names the first shortcut.
  act_close_->setShortcuts({QKeySequence("Ctrl+Q"), QKeySequence("Ctrl+W")});
  act_add_ = MakeAction("AddNewProxyEntry1", "Add &New Proxy Entry", QKeySequence(Qt::Key_Insert), &TForm1::AddNew);
  act_edit_ = MakeAction("EditProxyProperties1", "&Edit Proxy Properties", QKeySequence(), &TForm1::EditEntry);
  act_delete_ =
      MakeAction("DeleteProxyEntry1", "&Delete Proxy Entry", QKeySequence(Qt::Key_Delete), &TForm1::DeleteEntries);
  act_cut_ = MakeAction("CuttoClipboard1", "Cu&t to Clipboard", QKeySequence("Ctrl+X"), &TForm1::Cut);
  act_copy_ = MakeAction("CopytoClipboard1", "&Copy to Clipboard", QKeySequence("Ctrl+C"), &TForm1::Copy);
  act_paste_ = MakeAction("PastefromClipboard1", "&Paste from Clipboard", QKeySequence("Ctrl+V"), &TForm1::Paste);
  act_select_all_ = MakeAction("SelectAll1", "Select &All", QKeySequence("Ctrl+A"), &TForm1::SelectAll);
  act_select_untested_ =
      MakeAction("SelectUntestedEntries1", "Select &Untested Entries", QKeySequence(), &TForm1::SelectUntested);
  act_check_all_ = MakeAction("CheckAll1", "C&heck All", QKeySequence(), &TForm1::CheckAll);
  act_check_selected_ = MakeAction("CheckSelected1", "Chec&k Selected", QKeySequence(), &TForm1::CheckSelected);
  // Its enabled state, like that of act_load_, is set from the checker on every ShowChecker.
  act_abort_ = MakeAction("AbortWorking1", "&Stop the Check", QKeySequence(), &TForm1::Abort);

  QMenu* file = menuBar()->addMenu("&File");
  file->addAction(act_load_);
  file->addAction(act_save_);
  file->addSeparator();
  file->addAction(act_close_);

  QMenu* edit = menuBar()->addMenu("&Edit");
  edit->addAction(act_add_);
  edit->addAction(act_edit_);
  edit->addAction(act_delete_);
  edit->addSeparator();
  edit->addAction(act_cut_);
  edit->addAction(act_copy_);
  edit->addAction(act_paste_);
  edit->addSeparator();
  edit->addAction(act_select_all_);
  edit->addAction(act_select_untested_);

  QMenu* check = menuBar()->addMenu("&Check");
  check->addAction(act_check_all_);
  check->addAction(act_check_selected_);
  check->addSeparator();
  check->addAction(act_abort_);

  // The pop-up holds the same QAction objects as the menu bar, so ShowChecker's enabling applies
  // to both, and each shortcut fires once.
  popup_ = new QMenu(this);
  popup_->setObjectName("PopupMenu1");
  popup_->addAction(act_add_);
  popup_->addAction(act_edit_);
  popup_->addAction(act_delete_);
  popup_->addSeparator();
  popup_->addAction(act_load_);
  popup_->addAction(act_save_);
  popup_->addSeparator();
  popup_->addAction(act_cut_);
  popup_->addAction(act_copy_);
  popup_->addAction(act_paste_);
  popup_->addSeparator();
  popup_->addAction(act_select_all_);
  popup_->addAction(act_select_untested_);
  popup_->addSeparator();
  popup_->addAction(act_check_all_);
  popup_->addAction(act_check_selected_);
}

void TForm1::ShowPage(int page) {
  pages_->setCurrentIndex(page);
}

// Resets the geometry as well as the visibility, because this also runs on viewport resizes.
void TForm1::ShowEmptyHint() {
  empty_hint_->setGeometry(list_view_->viewport()->rect());
  empty_hint_->setVisible(model_.rowCount() == 0);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  // Only watches the event; it always passes it on, so the viewport still gets its resize.
  if (watched == list_view_->viewport() && event->type() == QEvent::Resize) ShowEmptyHint();
  return QMainWindow::eventFilter(watched, event);
}

void TForm1::ShowChecker() {
  // Called on every change of the checker: only what differs is touched.
  const QString status = QString::fromStdString(checker_.StatusText());
  if (l_status_->text() != status) l_status_->setText(status);
  const QString rest = QString::number(checker_.RestToCheck());
  if (l_rest2check_->text() != rest) l_rest2check_->setText(rest);
  if (checker_.Animation() != shown_animation_) {
    shown_animation_ = checker_.Animation();
    animator_->Play(CheckAnimationSet(shown_animation_));
  }
  // These two are set on every call without a comparison; setEnabled on an unchanged state does
  // nothing visible.
  act_load_->setEnabled(checker_.LoadListEnabled());
  act_abort_->setEnabled(checker_.AbortEnabled());
  AppendNewLogLines();
}

void TForm1::AppendNewLogLines() {
  const auto& lines = checker_.CheckingLog();
  const uint64_t added = checker_.LogLinesAdded();
  // No lines were added since the last call, so the log view is not touched.
  if (added == log_lines_shown_) return;
  // Example: shown 700, added 760, 500 held gives fresh 60, the entries at indices 440 to 499; if
  // 900 were added since, only the 500 still held can be shown.
  const size_t fresh = static_cast<size_t>(std::min<uint64_t>(added - log_lines_shown_, lines.size()));
  // Set to the total added, not to the number appended, so lines the checker discarded unshown are
  // not looked for again.
  log_lines_shown_ = added;
  QStringList text;
  text.reserve(static_cast<int>(fresh));
  for (size_t i = lines.size() - fresh; i < lines.size(); ++i) text << QString::fromStdString(lines[i]);
  // The view keeps its place: at the end it follows, scrolled up it stays on its lines as
  // the oldest ones go.
  TLogFollower* follower = TLogFollower::Of(log_);
  // Inside the bracket, scroll bar movements caused by appending and trimming are not taken as the
  // reader scrolling.
  follower->BeginChange();
  const bool was_empty = log_->document()->isEmpty();
  const int before = log_->blockCount();
  const QString joined = text.join('\n');
  log_->appendPlainText(joined);
  // Example: 500 blocks at a 500-block limit, then 60 joined lines (59 line breaks plus 1) still
  // leave 500 blocks, so 60 were dropped from the top.
  const int dropped = before + static_cast<int>(joined.count('\n')) + 1 - log_->blockCount();
  // An empty document already counts one block, which the appended text takes over, so the formula
  // would miscount there and 0 is passed instead; a scrolled-up reader moves up by the dropped
  // count so they stay on the same lines.
  follower->EndChange(was_empty ? 0 : std::max(0, dropped));
}

}  // namespace mk
