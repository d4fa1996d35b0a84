#pragma once

#include <QApplication>

namespace mk {

// Qt's application with the program's exception handling in its event delivery: an
// exception that escapes a handler is logged to "_exception.log", shown, and the program
// goes on with the next event.
class TApplication : public QApplication {
 public:
  TApplication(int& argc, char** argv) : QApplication(argc, argv) {}
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace mk
