/*
 * Adapts the file-dialog and clipboard ports to Qt. AskOpenFile and AskSaveFile differ only in the
 * flag they hand to Ask. Ask builds a non-native QFileDialog that deletes itself on close, opens
 * it without blocking, and passes the caller's callback either the chosen path or nullopt, at most
 * once. The clipboard methods read and write the application clipboard's plain text.
 */
#include "ui/qt_window_ports.h"

#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <memory>

namespace mk {
namespace {

// "Caption|*.ext" -> "Caption (*.ext)".
QString NameFilter(const std::string& filter) {
  // Only the first bar splits: "Lists|*.txt" gives "Lists (*.txt)", "A|*.a|B|*.b" gives "A
  // (*.a|B|*.b)", and text without a bar passes unchanged.
  const size_t bar = filter.find('|');
  if (bar == std::string::npos) return QString::fromStdString(filter);
  return QString::fromStdString(filter.substr(0, bar) + " (" + filter.substr(bar + 1) + ")");
}

}  // namespace

void TQtFileDialogPort::AskOpenFile(const FileDialogOptions& options,
                                    std::function<void(std::optional<std::string>)> done) {
  Ask(false, options, std::move(done));
}

void TQtFileDialogPort::AskSaveFile(const FileDialogOptions& options,
                                    std::function<void(std::optional<std::string>)> done) {
  Ask(true, options, std::move(done));
}

void TQtFileDialogPort::Ask(bool save, const FileDialogOptions& options,
                            std::function<void(std::optional<std::string>)> done) {
  auto* dialog = new QFileDialog(parent_, QString::fromStdString(options.title));
  dialog->setObjectName(save ? "SaveDialog1" : "OpenDialog1");
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog->setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  if (!options.filter.empty()) dialog->setNameFilter(NameFilter(options.filter));
  if (!options.default_ext.empty()) dialog->setDefaultSuffix(QString::fromStdString(options.default_ext));
  if (!options.file_name.empty()) dialog->selectFile(QString::fromStdString(options.file_name));
  // The callback sits in one shared slot for both handlers below, and the first to run takes it.
  // An accepted dialog emits finished and gives its path; WA_DeleteOnClose then destroys it, and
  // the destroyed handler finds the slot empty.
  auto pending = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(done));
  auto give = [pending](std::optional<std::string> path) {
    if (!*pending) return;
    auto callback = std::move(*pending);
    *pending = nullptr;
    callback(std::move(path));
  };
  // An accepted dialog with no selected file answers nullopt, the same as Cancel.
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, give](int result) {
    const QStringList files = dialog->selectedFiles();
    if (result == QDialog::Accepted && !files.isEmpty()) {
      give(files.front().toStdString());
    } else {
      give(std::nullopt);
    }
  });
  // This has no context object, so it still runs while the dialog dies. A dialog destroyed with
  // its parent before it finishes then answers nullopt.
  QObject::connect(dialog, &QObject::destroyed, [give] { give(std::nullopt); });
  dialog->open();
}

std::string TQtClipboardPort::GetText() {
  return QGuiApplication::clipboard()->text().toStdString();
}

void TQtClipboardPort::SetText(const std::string& text) {
  QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}

}  // namespace mk
