#pragma once

#include <QString>
#include <QTemporaryDir>
#include <filesystem>
#include <memory>

#include "common/prompt.h"
#include "common/settings.h"
#include "net/app_thread.h"
#include "net/reactor.h"
#include "ui/reactor_bridge.h"

namespace mk {

// What every window test starts from: a working directory of its own (the data files
// have relative names), fresh settings, and the app thread's reactor driven by Qt's loop
// as in the program. Made in a test's init(), dropped in its cleanup(); dropping it also
// takes the prompt port away.
class UiTestBed {
 public:
  UiTestBed() : old_cwd_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.path().toStdString());
    Settings() = TSettings{};
    Reactor& reactor = Reactor::ForThisThread();
    SetAppReactor(&reactor);
    bridge_ = std::make_unique<ReactorBridge>(reactor);
  }
  ~UiTestBed() {
    bridge_.reset();
    SetPromptPort(nullptr);
    SetAppReactor(nullptr);
    std::filesystem::current_path(old_cwd_);
  }
  UiTestBed(const UiTestBed&) = delete;
  UiTestBed& operator=(const UiTestBed&) = delete;

  QString FilePath(const QString& name) const { return dir_.filePath(name); }

 private:
  QTemporaryDir dir_;  // removed after the destructor's body has left it
  std::filesystem::path old_cwd_;
  std::unique_ptr<ReactorBridge> bridge_;
};

}  // namespace mk
