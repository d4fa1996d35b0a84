#include "ui/proxy_table_model.h"

#include <algorithm>

#include "ui/check_pictures.h"

namespace mk {

TProxyTableModel::TProxyTableModel(TProxyList& list, QObject* parent)
    : QAbstractTableModel(parent), list_(list), selection_(this), shown_rows_(list.Count()) {
  token_ = list_.Subscribe([this] { ListChanged(); });
  connect(&selection_, &QItemSelectionModel::selectionChanged, this, &TProxyTableModel::SelectionToList);
  SelectionFromList();
}

TProxyTableModel::~TProxyTableModel() {
  list_.Unsubscribe(token_);
}

int TProxyTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : shown_rows_;
}

int TProxyTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumns;
}

QVariant TProxyTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= list_.Count() || index.column() >= kColumns) return {};
  const ProxyEntry& entry = list_.Entry(index.row());
  const int column = index.column();
  switch (role) {
    case Qt::DisplayRole:
      if (column == kSitesColumn) return QString::fromStdString(RowSites ? RowSites(entry) : std::string());
      // A verdict this agent's checker did not make says so: it came with a list.
      if (column == siWorking + 1 && !entry.Working().empty() && !entry.OwnVerdict())
        return QString::fromStdString(entry.Working() + kListsVerdictSuffix);
      return QString::fromStdString(column == 0 ? entry.Addr : entry.SubItems[static_cast<size_t>(column - 1)]);
    case Qt::DecorationRole: {
      if (column != 0) return {};
      // Untested rows show an empty picture of the same size: all addresses line up and
      // every row is as high as the first.
      static const QPixmap kNone = [] {
        QPixmap none(CheckStatePicture(csWorking).size());
        none.fill(Qt::transparent);
        return none;
      }();
      return entry.State == csUntested ? kNone : CheckStatePicture(entry.State);
    }
    case Qt::ToolTipRole: {
      const std::string tip = RowToolTip ? RowToolTip(entry) : std::string();
      if (tip.empty()) return {};
      return QString::fromStdString(tip);
    }
    default:
      return {};
  }
}

QVariant TProxyTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= kColumns) return {};
  if (section == kSitesColumn) return QString("Sites");
  return QString(kProxyColumnCaptions[static_cast<size_t>(section)]);
}

void TProxyTableModel::ListChanged() {
  const TProxyListChange& change = list_.LastChange();
  const int count = list_.Count();
  // Fewer rows than shown can only come from a removal; re-reading all is always right.
  if (change.reset || count < shown_rows_) {
    beginResetModel();
    shown_rows_ = count;
    endResetModel();
    SelectionFromList();
    return;
  }
  if (change.first >= 0 && change.first < shown_rows_) {
    const int last = std::min(change.last, shown_rows_ - 1);
    Q_EMIT dataChanged(index(change.first, 0), index(last, kColumns - 1));
  }
  if (count > shown_rows_) {
    beginInsertRows(QModelIndex(), shown_rows_, count - 1);
    shown_rows_ = count;
    endInsertRows();
  }
  if (change.selection) SelectionFromList();
}

void TProxyTableModel::SelectionFromList() {
  if (syncing_) return;
  QItemSelection selection;
  int run_start = -1;
  for (int row = 0; row <= shown_rows_; ++row) {
    const bool selected = row < shown_rows_ && row < list_.Count() && list_.Selected(row);
    if (selected && run_start < 0) run_start = row;
    if (!selected && run_start >= 0) {
      selection.select(index(run_start, 0), index(row - 1, kColumns - 1));
      run_start = -1;
    }
  }
  syncing_ = true;
  selection_.select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  syncing_ = false;
}

void TProxyTableModel::SelectionToList(const QItemSelection& selected, const QItemSelection& deselected) {
  if (syncing_) return;
  // A row counts as selected by its first cell: the views select whole rows.
  auto apply = [this](const QItemSelection& ranges) {
    for (const QItemSelectionRange& range : ranges)
      for (int row = range.top(); row <= range.bottom() && row < list_.Count(); ++row)
        list_.SetSelected(row, selection_.isSelected(index(row, 0)));
  };
  // One notice for the whole change; it must not come back here as a change to mirror.
  syncing_ = true;
  list_.BeginUpdate();
  apply(deselected);
  apply(selected);
  list_.EndUpdate();
  syncing_ = false;
}

}  // namespace mk
