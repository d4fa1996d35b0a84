// murkeler-make-skin: writes a skin file for the desktop program. Every picture in it is
// drawn here, so a skin made by this tool owes nothing to any other source.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/skin_file.h"
#include "common/atomic_file.h"
#include "common/command_line.h"

namespace mk {
namespace {

// ---- a small raster and its 24-bit BMP encoding ----

class Canvas {
 public:
  // Pixels are kept row by row, top row first, so (x, y) lives at index y * width + x; the product
  // is formed in size_t so large sizes do not overflow int.
  Canvas(int width, int height, TRgb fill) : width_(width), height_(height), pixels_(size_t(width) * height, fill) {}

  int width() const { return width_; }
  int height() const { return height_; }

  void Set(int x, int y, TRgb c) {
    // Points off the canvas are dropped without a word, so shapes near an edge are simply clipped.
    if (x >= 0 && y >= 0 && x < width_ && y < height_) pixels_[size_t(y) * width_ + x] = c;
  }
  // There is no bounds check here: callers must pass 0 <= x < width and 0 <= y < height, as
  // EncodeBmp's loops do.
  TRgb At(int x, int y) const { return pixels_[size_t(y) * width_ + x]; }

  // The rectangle is half-open: x1 and y1 are excluded, so FillRect(0, y, w, y + 1, c) paints
  // exactly one row.
  void FillRect(int x0, int y0, int x1, int y1, TRgb c) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) Set(x, y, c);
  }
  void FillCircle(double cx, double cy, double r, TRgb c) {
    // Scans one pixel past the bounding box, because int() truncates, and tests each pixel's
    // centre (x + 0.5) against the radius; for cx = 10, r = 3, x runs from 6 to 14.
    for (int y = int(cy - r) - 1; y <= int(cy + r) + 1; ++y)
      for (int x = int(cx - r) - 1; x <= int(cx + r) + 1; ++x)
        if ((x + 0.5 - cx) * (x + 0.5 - cx) + (y + 0.5 - cy) * (y + 0.5 - cy) <= r * r) Set(x, y, c);
  }
  void Ring(double cx, double cy, double r, double thickness, TRgb c) {
    for (int y = int(cy - r) - 1; y <= int(cy + r) + 1; ++y)
      for (int x = int(cx - r) - 1; x <= int(cx + r) + 1; ++x) {
        // A pixel belongs to the ring when its centre lies between r - thickness and r from the
        // middle.
        double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
        if (d <= r && d >= r - thickness) Set(x, y, c);
      }
  }
  // A thick line, stamped as discs along its length.
  void Line(double x0, double y0, double x1, double y1, double thickness, TRgb c) {
    // Two stamps per pixel of length leave no gaps between discs; the floor of 1 stamps a
    // zero-length line once and keeps t from dividing by zero. A 10-pixel line gets 20 steps, so
    // 21 discs.
    int steps = std::max(1, int(std::hypot(x1 - x0, y1 - y0) * 2));
    for (int i = 0; i <= steps; ++i) {
      double t = double(i) / steps;
      FillCircle(x0 + (x1 - x0) * t, y0 + (y1 - y0) * t, thickness / 2, c);
    }
  }

 private:
  int width_;
  int height_;
  std::vector<TRgb> pixels_;
};

// Writes the low `bytes` bytes of v, least significant first; v = 0x0102 with bytes = 2 gives
// 0x02, 0x01.
void PutLe(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

// A Windows bitmap file: file header, 40-byte info header, bottom-up rows of blue, green,
// red, each row padded to four bytes.
std::string EncodeBmp(const Canvas& canvas) {
  // Each row of 3-byte pixels is rounded up to a multiple of four. For width 5: 15 + 3 = 18, and
  // masking the low two bits gives 16.
  const uint32_t row_bytes = (uint32_t(canvas.width()) * 3 + 3) & ~3u;
  const uint32_t image_bytes = row_bytes * uint32_t(canvas.height());
  // The pixel data starts right after the 14-byte file header and the 40-byte info header.
  const uint32_t offset = 14 + 40;
  std::string out;
  out.reserve(offset + image_bytes);
  out += "BM";
  // Total file size, headers included.
  PutLe(out, offset + image_bytes, 4);
  PutLe(out, 0, 4);  // reserved
  PutLe(out, offset, 4);
  PutLe(out, 40, 4);
  PutLe(out, uint32_t(canvas.width()), 4);
  // A positive height marks the rows as stored bottom-up, which is why the loop below starts at
  // the last row.
  PutLe(out, uint32_t(canvas.height()), 4);
  PutLe(out, 1, 2);   // planes
  PutLe(out, 24, 2);  // bits per pixel
  PutLe(out, 0, 4);   // no compression
  PutLe(out, image_bytes, 4);
  PutLe(out, 2835, 4);  // 72 dpi, in pixels per metre
  PutLe(out, 2835, 4);
  // Colours used and colours important: both zero, as a 24-bit image has no palette.
  PutLe(out, 0, 4);
  PutLe(out, 0, 4);
  for (int y = canvas.height() - 1; y >= 0; --y) {
    size_t row_start = out.size();
    for (int x = 0; x < canvas.width(); ++x) {
      TRgb c = canvas.At(x, y);
      out.push_back(char(c.blue));
      out.push_back(char(c.green));
      out.push_back(char(c.red));
    }
    // Pads the row out to row_bytes; for width 5 that is 16 - 15 = 1 zero byte.
    out.append(row_start + row_bytes - out.size(), '\0');
  }
  return out;
}

// ---- the pictures ----

TRgb Mix(TRgb a, TRgb b, double t) {
  // t = 0 gives a and t = 1 gives b; the uint8_t operands are promoted to int, so y - x may go
  // negative. For reds 100 and 200 at t = 0.25 the result is 125.
  auto m = [t](uint8_t x, uint8_t y) { return uint8_t(std::lround(x + (y - x) * t)); };
  return {m(a.red, b.red), m(a.green, b.green), m(a.blue, b.blue)};
}
constexpr TRgb kWhite{255, 255, 255};
constexpr TRgb kBlack{0, 0, 0};

// A soft vertical gradient of the window colour with a thin accent band near the top.
Canvas DrawBackground(int width, int height, TRgb window, TRgb accent) {
  Canvas c(width, height, window);
  for (int y = 0; y < height; ++y) {
    // t runs from 0 at the top to 1 at the bottom; the max keeps a one-row canvas from dividing by
    // zero.
    double t = double(y) / std::max(1, height - 1);
    // In the top half, the colour fades from the window colour mixed 18% toward white down to the
    // plain window colour at the middle. In the bottom half, it darkens toward a 25% mix with
    // black at the last row.
    TRgb row =
        t < 0.5 ? Mix(Mix(window, kWhite, 0.18), window, t * 2) : Mix(window, Mix(window, kBlack, 0.25), t * 2 - 1);
    c.FillRect(0, y, width, y + 1, row);
  }
  // The band is at least two rows thick and starts a twelfth of the way down. At height 240 it
  // covers rows 20 to 23.
  int band = std::max(2, height / 60);
  c.FillRect(0, height / 12, width, height / 12 + band, Mix(accent, window, 0.4));
  return c;
}

// The way a request travels in each surf mode: from the computer on the left to the globe
// on the right, straight (Direct Net), through one proxy (Murkel Mode), or through a node
// and a proxy (SUPER Murkel Mode).
Canvas DrawModePicture(int mode, int width, int height, TRgb window) {
  // Indexed by mode, so mode must lie in [0, kModePictures).
  static constexpr TRgb kModeColours[TSkin::kModePictures] = {{120, 144, 156}, {76, 175, 80}, {255, 179, 0}};
  const TRgb colour = kModeColours[mode];
  const TRgb ink = Mix(colour, kBlack, 0.45);
  Canvas c(width, height, window);
  const double mid = height / 2.0;
  // One scale that fits both directions. At the default 96x48, unit = min(12, 12) = 12.
  const double unit = std::min(width / 8.0, height / 4.0);

  // the route, under everything else
  const double left = unit * 1.2, right = width - unit * 1.3;
  c.Line(left, mid, right, mid, std::max(2.0, unit / 4), ink);

  // the computer: a screen on a foot
  c.FillRect(int(left - unit * 0.9), int(mid - unit * 0.8), int(left + unit * 0.9), int(mid + unit * 0.5), ink);
  c.FillRect(int(left - unit * 0.7), int(mid - unit * 0.6), int(left + unit * 0.7), int(mid + unit * 0.3),
             Mix(colour, kWhite, 0.5));
  c.FillRect(int(left - unit * 0.5), int(mid + unit * 0.7), int(left + unit * 0.5), int(mid + unit * 0.9), ink);

  // the globe: a disc with an equator and a meridian
  c.FillCircle(right, mid, unit, Mix(colour, kWhite, 0.2));
  c.Ring(right, mid, unit, std::max(1.5, unit / 8), ink);
  c.Line(right - unit, mid, right + unit, mid, std::max(1.0, unit / 10), ink);
  c.Line(right, mid - unit, right, mid + unit, std::max(1.0, unit / 10), ink);

  // the hops between them
  for (int hop = 0; hop < mode; ++hop) {
    // Hops divide the route evenly: mode 1 puts one at the middle, mode 2 puts two at a third and
    // two thirds of the way, and mode 0 draws none.
    double x = left + (right - left) * (hop + 1) / (mode + 1);
    c.FillCircle(x, mid, unit * 0.55, colour);
    c.Ring(x, mid, unit * 0.55, std::max(1.5, unit / 8), ink);
  }
  return c;
}

// ---- the command line ----

struct Options {
  std::string output;
  TSkin skin;
  // These sizes matter only while `background` and `pictures` stay true.
  int background_width = 320, background_height = 240;
  int picture_width = 96, picture_height = 48;
  bool background = true;
  bool pictures = true;
};

void Usage(FILE* to) {
  std::fputs(
      "usage: murkeler-make-skin [options] OUTPUT\n"
      "Writes a skin file; every value not given has a default.\n"
      "  --name TEXT               the skin's name\n"
      "  --label-font FACE:SIZE[:STYLE]  font of the main window's labels; STYLE is any of\n"
      "  --list-font FACE:SIZE[:STYLE]   b (bold), i (italic), u (underline), s (strike-out)\n"
      "  --label-text RRGGBB       colour of the labels' text\n"
      "  --list-text RRGGBB        colour of the lists' text\n"
      "  --window-color RRGGBB     colour of the main window\n"
      "  --list-color RRGGBB       colour of the lists\n"
      "  --background-size WxH     size of the background picture (default 320x240)\n"
      "  --picture-size WxH        size of the three mode pictures (default 96x48)\n"
      "  --no-background           no background picture: the window keeps its colour\n"
      "  --no-pictures             no mode pictures: the built-in ones stay\n"
      "  --tile                    tile the background instead of stretching it\n"
      "  --transparent             draw the mode pictures with a transparent backdrop\n"
      "  --version                 print the version and exit\n"
      "An option's value may also follow an equals sign: --name=Dusk.\n",
      to);
}

bool ParseColour(std::string_view text, uint32_t& out) {
  if (text.starts_with('#')) text.remove_prefix(1);
  // Takes an optional '#' and then exactly six hex digits, red first.
  if (text.size() != 6 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) return false;
  unsigned long v = std::strtoul(std::string(text).c_str(), nullptr, 16);
  out = WindowsColor({uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
  return true;
}

bool ParsePositive(std::string_view text, int max, int& out) {
  // At most five digits keeps atoi from overflowing int. "0" and "00000" pass the digit test but
  // fail the range 1..max.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  out = std::atoi(std::string(text).c_str());
  return out > 0 && out <= max;
}

bool ParseSize(std::string_view text, int& width, int& height) {
  // Splits at the first 'x': "96x48" gives "96" and "48", while "x48" and "96x" fail because one
  // side is empty.
  size_t x = text.find('x');
  // Four pictures of the largest size still fit well inside what a reader accepts.
  return x != std::string_view::npos && ParsePositive(text.substr(0, x), 2048, width) &&
         ParsePositive(text.substr(x + 1), 2048, height);
}

// Windows keeps a font's height as the negative character height in pixels.
int32_t HeightFor(int32_t points, int32_t pixels_per_inch) {
  // 9 points at 96 pixels per inch gives 9 * 96 / 72 = 12, stored as -12.
  return -int32_t(std::lround(points * pixels_per_inch / 72.0));
}

bool ParseFont(std::string_view text, TSkinFont& font) {
  size_t first = text.find(':');
  // A face name is required, so ":9" is refused.
  if (first == 0 || first == std::string_view::npos) return false;
  std::string_view face = text.substr(0, first), rest = text.substr(first + 1);
  size_t second = rest.find(':');
  std::string_view size = rest.substr(0, second);
  // Without a second colon the style is empty and no style bits are set.
  std::string_view style = second == std::string_view::npos ? std::string_view{} : rest.substr(second + 1);
  int points = 0;
  // Sizes from 1 to 200 points are accepted.
  if (!ParsePositive(size, 200, points)) return false;
  int32_t bits = 0;
  for (char ch : style) {
    switch (ch) {
      case 'b':
        bits |= TSkinFont::kBold;
        break;
      case 'i':
        bits |= TSkinFont::kItalic;
        break;
      case 'u':
        bits |= TSkinFont::kUnderline;
        break;
      case 's':
        bits |= TSkinFont::kStrikeOut;
        break;
      default:
        return false;
    }
  }
  // The font is changed only after the whole text has parsed, so a refused value leaves it as it
  // was. The height uses the font's existing pixels_per_inch.
  font.face = std::string(face);
  font.size = points;
  font.height = HeightFor(points, font.pixels_per_inch);
  font.style = bits;
  return true;
}

// Builds a complete font record from a face, a size, style bits and a colour, at 96 pixels per
// inch.
TSkinFont DefaultFont(const char* face, int points, int32_t style, uint32_t colour) {
  TSkinFont f;
  f.charset = 1;  // the "default" character set
  f.color = colour;
  f.face = face;
  f.pitch = 0;  // the face's own
  f.pixels_per_inch = 96;
  f.size = points;
  f.height = HeightFor(points, f.pixels_per_inch);
  f.style = style;
  return f;
}

Options Defaults() {
  Options o;
  o.skin.name = "Murkeler Dusk";
  o.skin.label_font = DefaultFont("DejaVu Sans", 9, TSkinFont::kBold, WindowsColor({236, 239, 244}));
  o.skin.list_font = DefaultFont("DejaVu Sans Mono", 8, 0, WindowsColor({229, 233, 240}));
  o.skin.window_color = WindowsColor({46, 52, 64});
  o.skin.list_color = WindowsColor({59, 66, 82});
  o.skin.reserved = "";
  o.skin.background_stretched = true;
  return o;
}

// "--name=value" as "--name value": the parser below sees one form.
std::vector<std::string> SplitLongOptions(int argc, char** argv) {
  // Only arguments starting with "--" are split, and only at the first '=': "--name=A=B" becomes
  // "--name" and "A=B", while "-h=x" stays whole.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    size_t eq = arg.find('=');
    if (arg.starts_with("--") && eq != std::string::npos) {
      args.push_back(arg.substr(0, eq));
      args.push_back(arg.substr(eq + 1));
    } else {
      args.push_back(arg);
    }
  }
  return args;
}

// Returns -1 when the options are good, else the exit status of this run (0 after --help
// or --version, 2 for a bad command line).
int ParseArguments(int argc_in, char** argv_in, Options& o) {
  // The program name is not among args, so indices here start at the first real argument.
  const std::vector<std::string> args = SplitLongOptions(argc_in, argv_in);
  const size_t argc = args.size();
  for (size_t i = 0; i < argc; ++i) {
    const std::string_view arg = args[i];
    // Consumes the next argument as the option's value and moves i past it; it fails when the
    // option comes last.
    auto value = [&](std::string_view& out) {
      if (i + 1 >= argc) return false;
      out = args[++i];
      return true;
    };
    std::string_view v;
    bool ok = true;
    // The default complaint, replaced below for unknown options and a second output file.
    std::string complaint = "bad or missing value for " + std::string(arg);
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("%s\n", VersionLine("murkeler-make-skin").c_str());
      return 0;
    } else if (arg == "--name") {
      ok = value(v);
      // When the value is missing, v is empty and ok is false, so the run ends with status 2
      // before the name matters.
      o.skin.name = std::string(v);
    } else if (arg == "--label-font") {
      ok = value(v) && ParseFont(v, o.skin.label_font);
    } else if (arg == "--list-font") {
      ok = value(v) && ParseFont(v, o.skin.list_font);
    } else if (arg == "--label-text") {
      ok = value(v) && ParseColour(v, o.skin.label_font.color);
    } else if (arg == "--list-text") {
      ok = value(v) && ParseColour(v, o.skin.list_font.color);
    } else if (arg == "--window-color") {
      ok = value(v) && ParseColour(v, o.skin.window_color);
    } else if (arg == "--list-color") {
      ok = value(v) && ParseColour(v, o.skin.list_color);
    } else if (arg == "--background-size") {
      ok = value(v) && ParseSize(v, o.background_width, o.background_height);
    } else if (arg == "--picture-size") {
      ok = value(v) && ParseSize(v, o.picture_width, o.picture_height);
    } else if (arg == "--no-background") {
      o.background = false;
    } else if (arg == "--no-pictures") {
      o.pictures = false;
    } else if (arg == "--tile") {
      o.skin.background_stretched = false;
    } else if (arg == "--transparent") {
      o.skin.picture_transparent.fill(true);
    } else if (arg.starts_with("-") && arg.size() > 1) {
      complaint = "unknown option '" + std::string(arg) + "'";
      ok = false;
    } else if (o.output.empty()) {
      o.output = std::string(arg);
    } else {
      complaint = "more than one output file";
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "%s\n", RefusalLine("murkeler-make-skin", complaint).c_str());
      return 2;
    }
  }
  if (o.output.empty()) {
    std::fprintf(stderr, "%s\n", RefusalLine("murkeler-make-skin", "no output file given").c_str());
    return 2;
  }
  return -1;
}

}  // namespace
}  // namespace mk

int main(int argc, char** argv) {
  using namespace mk;
  Options o = Defaults();
  // Any status of 0 or more ends the run here; -1 goes on to draw and write.
  if (int rc = ParseArguments(argc, argv, o); rc >= 0) return rc;

  const TRgb window = *SkinColorRgb(o.skin.window_color);
  // The label colour tints the background's accent band; when SkinColorRgb gives no value, white
  // is used.
  const TRgb accent = SkinColorRgb(o.skin.label_font.color).value_or(kWhite);
  // Without --no-background the picture is drawn at the chosen size; otherwise skin.background
  // stays as Defaults left it.
  if (o.background)
    o.skin.background = EncodeBmp(DrawBackground(o.background_width, o.background_height, window, accent));
  if (o.pictures)
    for (int mode = 0; mode < TSkin::kModePictures; ++mode)
      o.skin.pictures[mode] = EncodeBmp(DrawModePicture(mode, o.picture_width, o.picture_height, window));

  // The skin is serialised fully before anything is written, so a failed write leaves no partial
  // file from this step.
  std::string bytes = WriteSkin(o.skin);
  // A nonzero result is an errno value, turned into text by strerror.
  if (int err = WriteFileAtomically(o.output, bytes)) {
    std::fprintf(stderr, "murkeler-make-skin: cannot write %s: %s\n", o.output.c_str(), std::strerror(err));
    return 1;
  }
  // Reports the path, the skin's name and the serialised size in bytes.
  std::printf("%s: skin \"%s\", %zu bytes\n", o.output.c_str(), o.skin.name.c_str(), bytes.size());
  return 0;
}
