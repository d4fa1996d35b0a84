#include "ui/skin_look.h"

#include <QBitmap>
#include <QByteArray>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QStatusBar>

#include "ui/pictures.h"

namespace mk {
namespace {

std::optional<QColor> ToQColor(uint32_t windows_color) {
  std::optional<TRgb> rgb = SkinColorRgb(windows_color);
  if (!rgb) return std::nullopt;
  return QColor(rgb->red, rgb->green, rgb->blue);
}

// A skin's picture: a Windows bitmap stream. Anything Qt's reader cannot make into an
// image is refused, whatever the stream claims to be.
std::optional<QImage> DecodeBitmap(const std::string& bytes) {
  QImage image = QImage::fromData(QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())), "BMP");
  if (image.isNull() || image.width() <= 0 || image.height() <= 0) return std::nullopt;
  // fromRawData does not copy: the image must not keep pointing into `bytes`.
  image.detach();
  return image;
}

// A transparent picture lets the window show through wherever it has the colour of its
// bottom-left pixel, the way such bitmaps have always marked their see-through parts.
QPixmap ToPixmap(const QImage& image, bool transparent) {
  QPixmap pixmap = QPixmap::fromImage(image);
  if (transparent) {
    const QRgb key = image.pixel(0, image.height() - 1);
    pixmap.setMask(QBitmap::fromImage(image.createMaskFromColor(key, Qt::MaskInColor)));
  }
  return pixmap;
}

// The mode picture's place on the window is the built-in picture's box: a stretched
// picture fills it, any other keeps its size and, when larger, shows its middle.
QPixmap FitModePicture(const QPixmap& picture, int mode, bool stretched) {
  const QSize box = ModePicture(mode).size();
  if (stretched) return picture.scaled(box, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  const QSize shown = picture.size().boundedTo(box);
  if (shown == picture.size()) return picture;
  const QPoint corner((picture.width() - shown.width()) / 2, (picture.height() - shown.height()) / 2);
  return picture.copy(QRect(corner, shown));
}

// Keeps the background picture on the central area, over the window colour (which shows
// through a transparent picture): tiled, or stretched to the area, and painted again
// whenever the area changes size.
class BackgroundKeeper : public QObject {
 public:
  static constexpr const char* kName = "skin_background";

  BackgroundKeeper(QWidget* area, QPixmap picture, bool stretched)
      : QObject(area),
        area_(area),
        picture_(std::move(picture)),
        base_(area->palette().color(QPalette::Window)),
        stretched_(stretched) {
    setObjectName(kName);
    area_->installEventFilter(this);
    Paint();
  }
  ~BackgroundKeeper() override { area_->removeEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == area_ && event->type() == QEvent::Resize) Paint();
    return false;
  }

 private:
  void Paint() {
    QPixmap canvas(area_->size().expandedTo(QSize(1, 1)));
    canvas.fill(base_);
    {
      QPainter painter(&canvas);
      if (stretched_) {
        painter.drawPixmap(canvas.rect(), picture_);
      } else {
        painter.drawTiledPixmap(canvas.rect(), picture_);
      }
    }
    QPalette palette = area_->palette();
    palette.setBrush(QPalette::Window, QBrush(canvas));
    area_->setPalette(palette);
  }

  QWidget* area_;
  QPixmap picture_;
  QColor base_;
  bool stretched_;
};

void SetColours(QWidget* widget, std::initializer_list<QPalette::ColorRole> roles, const QColor& colour) {
  QPalette palette = widget->palette();
  for (QPalette::ColorRole role : roles) palette.setColor(role, colour);
  widget->setPalette(palette);
}

QFont Plain(QFont font) {
  font.setBold(false);
  font.setItalic(false);
  font.setUnderline(false);
  font.setStrikeOut(false);
  return font;
}

}  // namespace

QFont SkinFontToQt(const TSkinFont& skin_font, const QFont& base) {
  QFont font = base;
  if (!skin_font.face.empty()) font.setFamily(QString::fromStdString(skin_font.face));
  // Windows keeps both: the size in points when it is known, else the character height
  // in pixels (negative).
  if (skin_font.size > 0 && skin_font.size < 1000) {
    font.setPointSize(skin_font.size);
  } else if (skin_font.height < 0 && skin_font.height > -1000) {
    font.setPixelSize(-skin_font.height);
  }
  font.setBold((skin_font.style & TSkinFont::kBold) != 0);
  font.setItalic((skin_font.style & TSkinFont::kItalic) != 0);
  font.setUnderline((skin_font.style & TSkinFont::kUnderline) != 0);
  font.setStrikeOut((skin_font.style & TSkinFont::kStrikeOut) != 0);
  return font;
}

bool DecodeSkin(const TSkin& skin, const QFont& base, TSkinLook& look, std::string& error) {
  TSkinLook decoded;
  decoded.name = skin.name;
  decoded.label_font = SkinFontToQt(skin.label_font, base);
  decoded.label_text = ToQColor(skin.label_font.color);
  decoded.list_font = SkinFontToQt(skin.list_font, base);
  decoded.list_text = ToQColor(skin.list_font.color);
  decoded.window_colour = ToQColor(skin.window_color);
  decoded.list_colour = ToQColor(skin.list_color);
  decoded.background_stretched = skin.background_stretched;
  if (skin.background) {
    std::optional<QImage> image = DecodeBitmap(*skin.background);
    if (!image) {
      error = "the background picture is not a readable bitmap";
      return false;
    }
    decoded.background = ToPixmap(*image, skin.background_transparent);
  }
  static const char* const kPictureNames[] = {"Direct Net", "Murkel Mode", "SUPER Murkel Mode"};
  for (int mode = 0; mode < TSkin::kModePictures; ++mode) {
    if (!skin.pictures[mode]) continue;
    std::optional<QImage> image = DecodeBitmap(*skin.pictures[mode]);
    if (!image) {
      error = std::string("the picture of ") + kPictureNames[mode] + " is not a readable bitmap";
      return false;
    }
    decoded.pictures[mode] =
        FitModePicture(ToPixmap(*image, skin.picture_transparent[mode]), mode, skin.picture_stretched[mode]);
  }
  look = std::move(decoded);
  return true;
}

void ApplySkinLook(QMainWindow& window, const TSkinLook& look) {
  QWidget* area = window.centralWidget();
  for (QLabel* label : area->findChildren<QLabel*>()) {
    const bool plain = label->objectName() == "lbl_hint" || label->objectName() == "lbl_reason";
    label->setFont(plain ? Plain(look.label_font) : look.label_font);
    if (look.label_text) SetColours(label, {QPalette::WindowText}, *look.label_text);
  }

  QList<QWidget*> lists;
  for (const char* name : {"Memo1", "Memo2", "Memo3", "ListBox1", "ComboBox1"})
    if (auto* list = area->findChild<QWidget*>(name)) lists << list;
  for (QWidget* list : lists) {
    list->setFont(look.list_font);
    if (look.list_colour) SetColours(list, {QPalette::Base, QPalette::Button}, *look.list_colour);
    if (look.list_text) SetColours(list, {QPalette::Text, QPalette::ButtonText}, *look.list_text);
  }

  // The colour and the picture are the client area's; the menu keeps the system's look.
  // A new skin replaces both, and without them the area has the window's own colour again.
  delete area->findChild<QObject*>(BackgroundKeeper::kName, Qt::FindDirectChildrenOnly);
  QPalette area_palette = window.palette();
  if (look.window_colour) area_palette.setColor(QPalette::Window, *look.window_colour);
  area->setPalette(area_palette);
  area->setAutoFillBackground(look.window_colour || look.background);
  if (look.background) new BackgroundKeeper(area, *look.background, look.background_stretched);

  // The status bar under the area wears the skin too, or it stands out as a strip of
  // the system's look: the window colour behind it, the label colour and the label
  // font, without its style, on its panels (counts in bold would not fit them).
  if (auto* bar = window.findChild<QStatusBar*>(QString(), Qt::FindDirectChildrenOnly)) {
    QPalette bar_palette = window.palette();
    if (look.window_colour) bar_palette.setColor(QPalette::Window, *look.window_colour);
    if (look.label_text) bar_palette.setColor(QPalette::WindowText, *look.label_text);
    bar->setPalette(bar_palette);
    bar->setAutoFillBackground(look.window_colour.has_value());
    bar->setFont(Plain(look.label_font));
  }
}

bool ReadSkinLook(const std::string& path, const QFont& base, TSkinLook& look, std::string& error) {
  TSkin skin;
  if (!ReadSkinFile(path, skin, error)) return false;
  return DecodeSkin(skin, base, look, error);
}

}  // namespace mk
