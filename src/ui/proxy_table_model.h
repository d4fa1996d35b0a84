#pragma once

#include <QAbstractTableModel>
#include <QItemSelectionModel>
#include <functional>
#include <string>

#include "proxylist/proxy_list.h"

namespace mk {

// After the "Working" text of a row whose verdict came with a list, not from our checker.
inline constexpr const char* kListsVerdictSuffix = " (list's word)";

// The proxy list as Qt's views see it: one row per entry, the columns "Addr" to "Speed",
// the row's check state as the picture of its first column. A change of a few rows
// (a check writing its result) redraws those rows only; the model is reset only when rows
// were removed, reordered or replaced.
//
// The list keeps the selection, since the commands act on it. The selection model here
// mirrors it both ways: what the user selects goes into the list, and what a command
// selects shows in the view.
class TProxyTableModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  // "Addr" to "Speed", then "Sites": the sites whose requests leave by the row's proxy.
  static constexpr int kSitesColumn = kProxySubItemCount + 1;
  static constexpr int kColumns = kProxySubItemCount + 2;

  explicit TProxyTableModel(TProxyList& list, QObject* parent = nullptr);
  ~TProxyTableModel() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  // The selection model a view over this model must use.
  QItemSelectionModel* Selection() { return &selection_; }
  // What use taught about a row's proxy, shown as the row's tooltip (never stored in the
  // list); empty text: no tooltip.
  std::function<std::string(const ProxyEntry& row)> RowToolTip;
  // The sites that hold the row's proxy as their exit, as one text; empty: none.
  std::function<std::string(const ProxyEntry& row)> RowSites;

 private:
  void ListChanged();
  void SelectionFromList();
  void SelectionToList(const QItemSelection& selected, const QItemSelection& deselected);

  TProxyList& list_;
  QItemSelectionModel selection_;
  // The rows the views know of: changes between a list change and its notice must not
  // show rows the views were never told about.
  int shown_rows_ = 0;
  bool syncing_ = false;
  int token_ = 0;
};

}  // namespace mk
