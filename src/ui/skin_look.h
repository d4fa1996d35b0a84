#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QMainWindow>
#include <QPixmap>
#include <array>
#include <optional>
#include <string>

#include "app/skin_file.h"

namespace mk {

// A skin made ready for the screen: fonts and colours in Qt's terms, every picture
// decoded. A colour the skin leaves to the system is absent and the toolkit's stays.
struct TSkinLook {
  std::string name;
  QFont label_font;
  std::optional<QColor> label_text;
  QFont list_font;
  std::optional<QColor> list_text;
  std::optional<QColor> window_colour;
  std::optional<QColor> list_colour;
  std::optional<QPixmap> background;
  bool background_stretched = false;
  // Fitted to the mode picture's box already; absent: the built-in one stays.
  std::array<std::optional<QPixmap>, 3> pictures;
};

// The skin's font in Qt's terms; the window's own font supplies what the skin leaves
// open (an unknown face falls back the way Qt's font matching does).
QFont SkinFontToQt(const TSkinFont& font, const QFont& base);

// Decodes every picture of the skin. A picture that does not decode makes the whole
// skin unusable, as a corrupt file does: nothing is half applied from a skin that fails.
bool DecodeSkin(const TSkin& skin, const QFont& base, TSkinLook& look, std::string& error);

// Puts the look on a window's client area: the label font and colour on its labels (the
// hint line and the reason text then lose the font's style), the list font and colours
// on the log views, the connection overview and the mode list, the window colour and the
// background; the window colour, the label colour and the plain label font on the status
// bar. The mode pictures are the main window's to place (LoadSkinInto).
void ApplySkinLook(QMainWindow& window, const TSkinLook& look);

// Reads and decodes the skin file at `path`, its fonts based on `base`. On failure
// `error` says why.
bool ReadSkinLook(const std::string& path, const QFont& base, TSkinLook& look, std::string& error);

}  // namespace mk
