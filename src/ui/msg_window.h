#pragma once

#include <QDialog>
#include <QLabel>
#include <string>

namespace mk {

// "Security - Information": what route selection tells the user about a change of route.
// Shown without blocking anything; "OK" closes it.
class Tfrm_msg : public QDialog {
  Q_OBJECT
 public:
  explicit Tfrm_msg(QWidget* parent = nullptr);
  void ShowText(const std::string& text);
  QString Text() const { return text_->text(); }

 private:
  QLabel* text_;
};

}  // namespace mk
