#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "proxylist/window_ports.h"

namespace mk {

// "Set Proxy Properties": the address and port of one proxy. "Apply" takes what was
// typed, untrimmed, once both fields hold something ("host:port" in the address field
// fills both); otherwise it says "Invalid Input" and the dialog stays open. Whether the
// entry will do is the commands' judgement.
class Tfrm_edit : public QDialog {
  Q_OBJECT
 public:
  explicit Tfrm_edit(QWidget* parent = nullptr);

  void SetTexts(const std::string& addr, const std::string& port);
  AddressDialogAnswer Texts() const;

  QLineEdit* AddrEdit() const { return edit_addr_; }
  QLineEdit* PortEdit() const { return edit_port_; }
  QPushButton* ApplyButton() const { return btn_ok_; }
  QPushButton* CancelButton() const { return btn_cancel_; }

 private:
  void Apply();
  QLineEdit* edit_addr_;
  QLabel* hint_;
  QLineEdit* edit_port_;
  QPushButton* btn_ok_;
  QPushButton* btn_cancel_;
};

// The address dialog as the commands ask for it: opened window-modal, never executed,
// so the app thread's loop keeps running; the answer comes when the dialog closes. Every
// question is answered once, also when its dialog goes with its parent.
class TQtAddressDialogPort : public TAddressDialogPort {
 public:
  explicit TQtAddressDialogPort(QWidget* parent) : parent_(parent) {}
  void ShowAddressDialog(const std::string& addr, const std::string& port,
                         std::function<void(std::optional<AddressDialogAnswer>)> done) override;
  // The dialog now open, if any.
  Tfrm_edit* OpenDialog() const { return open_; }

 private:
  QPointer<QWidget> parent_;
  QPointer<Tfrm_edit> open_;
};

}  // namespace mk
