#pragma once

#include <QPointer>
#include <QWidget>

#include "proxylist/window_ports.h"

namespace mk {

// Open and save dialogs, opened and never executed: the answer comes when the user
// closes them. Qt's own dialogs, so that they look and behave alike everywhere (and on
// the offscreen platform).
class TQtFileDialogPort : public TFileDialogPort {
 public:
  explicit TQtFileDialogPort(QWidget* parent) : parent_(parent) {}
  void AskOpenFile(const FileDialogOptions& options, std::function<void(std::optional<std::string>)> done) override;
  void AskSaveFile(const FileDialogOptions& options, std::function<void(std::optional<std::string>)> done) override;

 private:
  void Ask(bool save, const FileDialogOptions& options, std::function<void(std::optional<std::string>)> done);
  QPointer<QWidget> parent_;
};

// The system clipboard's plain text.
class TQtClipboardPort : public TClipboardPort {
 public:
  std::string GetText() override;
  void SetText(const std::string& text) override;
};

}  // namespace mk
