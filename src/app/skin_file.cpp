/*
 * Turns a skin into its file bytes and back. PackSkin lays the fields out little-endian in a fixed
 * order and Deflate compresses that block as one zlib stream; reading reverses both steps.
 * ReadSkinFile reads the file up to a size cap, InflateBounded inflates with an output cap, and
 * UnpackSkin walks the block through a FieldReader whose first failure sticks, so damaged input is
 * refused before anything reaches the caller's skin. The colour helpers convert between stored
 * Windows colour values and plain RGB.
 */
#include "app/skin_file.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>

namespace mk {
namespace {

constexpr std::string_view kBitmapSignature = "BM";

// ---- writing ----

void PutU32(std::string& out, uint32_t v) {
  // Lowest byte first: 0x11223344 goes out as 44 33 22 11, the order FieldReader::U32 expects.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
void PutI32(std::string& out, int32_t v) {
  PutU32(out, static_cast<uint32_t>(v));
}
void PutBool(std::string& out, bool v) {
  out.push_back(v ? 1 : 0);
}
void PutString(std::string& out, const std::string& s) {
  // A four-byte byte count, then the raw bytes with no terminator: "ab" becomes 02 00 00 00 'a'
  // 'b'.
  PutU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// The field order here must match ReadFont exactly, including the face name sitting between height
// and pitch.
void PutFont(std::string& out, const TSkinFont& font) {
  PutI32(out, font.charset);
  PutU32(out, font.color);
  PutI32(out, font.height);
  PutString(out, font.face);
  PutI32(out, font.pitch);
  PutI32(out, font.pixels_per_inch);
  PutI32(out, font.size);
  PutI32(out, font.style);
}

void PutPicture(std::string& out, const std::optional<std::string>& picture) {
  PutBool(out, !picture);  // the flag says "absent"
  if (picture) PutString(out, *picture);
}

// ---- reading ----

// Reads the packed fields front to back. The first failure sticks: later reads return
// zeros, and `error` names the field that did not fit.
class FieldReader {
 public:
  explicit FieldReader(std::string_view in) : in_(in) {}

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  void Fail(const std::string& message) {
    if (ok()) error_ = message;
  }

  uint32_t U32(std::string_view what) {
    std::string_view b = Take(4, what);
    if (b.size() != 4) return 0;
    uint32_t v = 0;
    // Walks from the last byte down, so the first stored byte ends up in the lowest bits,
    // mirroring PutU32.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i]);
    return v;
  }
  // Reinterprets the bits, so a stored FF FF FF FF reads as -1, as a negative font height needs.
  int32_t I32(std::string_view what) { return static_cast<int32_t>(U32(what)); }
  bool Bool(std::string_view what) {
    std::string_view b = Take(1, what);
    return !b.empty() && b[0] != 0;
  }
  std::string String(std::string_view what) {
    uint32_t n = U32(what);
    if (!ok()) return {};
    // Checked here rather than left to Take so the message gives both the claimed length and the
    // bytes left.
    if (n > in_.size()) {
      Fail(std::string(what) + ": a length of " + std::to_string(n) + " with only " + std::to_string(in_.size()) +
           " bytes left");
      return {};
    }
    return std::string(Take(n, what));
  }

 private:
  // The returned view points into the input. After a failure the empty view makes U32 return 0 and
  // Bool false.
  std::string_view Take(size_t n, std::string_view what) {
    if (!ok()) return {};
    if (n > in_.size()) {
      Fail("the data ends inside " + std::string(what));
      return {};
    }
    std::string_view part = in_.substr(0, n);
    in_.remove_prefix(n);
    return part;
  }

  std::string_view in_;
  std::string error_;
};

TSkinFont ReadFont(FieldReader& r, const std::string& which) {
  TSkinFont f;
  f.charset = r.I32(which);
  f.color = r.U32(which);
  f.height = r.I32(which);
  f.face = r.String(which + "'s face name");
  f.pitch = r.I32(which);
  f.pixels_per_inch = r.I32(which);
  f.size = r.I32(which);
  f.style = r.I32(which);
  // The range checks run only on a complete read, so a truncated font reports the truncation
  // rather than a meaningless value.
  if (!r.ok()) return f;
  // A charset outside 0..255 or any style bit beyond the four flags fails the whole skin.
  if (f.charset < 0 || f.charset > 255) r.Fail(which + ": character set " + std::to_string(f.charset));
  if ((f.style & ~(TSkinFont::kBold | TSkinFont::kItalic | TSkinFont::kUnderline | TSkinFont::kStrikeOut)) != 0)
    r.Fail(which + ": unknown style bits " + std::to_string(f.style));
  return f;
}

std::optional<std::string> ReadPicture(FieldReader& r, const std::string& which) {
  bool absent = r.Bool(which);
  // An absent picture takes up only its flag byte.
  if (absent || !r.ok()) return std::nullopt;
  std::string bitmap = r.String(which);
  // Only the leading two bytes are checked; decoding the rest is left to the window that shows it.
  if (r.ok() && !bitmap.starts_with(kBitmapSignature)) r.Fail(which + " is not a Windows bitmap");
  return bitmap;
}

// Inflates exactly one zlib stream into `out`, giving up as soon as the output would pass
// `max_out`: the output only grows as inflating proves it is needed, so a small file that
// claims a huge content costs no more than the bound.
bool InflateBounded(std::string_view in, size_t max_out, std::string& out, std::string& error) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) {
    error = "the decompressor could not start";
    return false;
  }
  out.clear();
  char chunk[16384];
  // zlib's next_in is not const, but inflate only reads through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  size_t in_left = in.size();
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0) {
      if (in_left == 0) {
        error = "the compressed data ends early";
        break;
      }
      // avail_in is a uInt, so larger input is fed in slices; in_left counts what has not been
      // handed over yet.
      z.avail_in = static_cast<uInt>(std::min<size_t>(in_left, std::numeric_limits<uInt>::max()));
      in_left -= z.avail_in;
    }
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    // Each pass gets a fresh output chunk; the loop ends on Z_STREAM_END, an error, or input
    // running out.
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // Z_BUF_ERROR with input left cannot happen with a full output buffer; any other
      // code is damage (bad header, bad block, checksum, or a preset dictionary we lack).
      error = std::string("the compressed data is damaged") + (z.msg ? std::string(" (") + z.msg + ")" : "");
      break;
    }
    size_t produced = sizeof chunk - z.avail_out;
    // Written as a subtraction because out never exceeds max_out, so it cannot wrap: with 64 MiB
    // allowed and 10 bytes of room left, a 16 KiB chunk fails.
    if (produced > max_out - out.size()) {
      error = "the content is larger than " + std::to_string(max_out) + " bytes";
      break;
    }
    out.append(chunk, produced);
  }
  // The stream ended with input still unread, which counts as trailing data.
  if (rc == Z_STREAM_END && (z.avail_in != 0 || in_left != 0)) error = "data follows the compressed stream";
  inflateEnd(&z);
  // Any failure clears out, so no partial content reaches the caller.
  if (rc != Z_STREAM_END || !error.empty()) {
    out.clear();
    return false;
  }
  return true;
}

std::string Deflate(const std::string& in) {
  // compressBound is the worst case, so one compress2 call always has room; the string is then
  // shrunk to the size written.
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
                static_cast<uLong>(in.size()), Z_BEST_COMPRESSION) != Z_OK)
    return {};  // only on allocation failure, which the program does not survive anyway
  out.resize(size);
  return out;
}

}  // namespace

std::string PackSkin(const TSkin& skin) {
  std::string out;
  PutString(out, skin.name);
  PutFont(out, skin.label_font);
  PutFont(out, skin.list_font);
  PutU32(out, skin.window_color);
  PutU32(out, skin.list_color);
  PutString(out, skin.reserved);
  PutBool(out, skin.background_transparent);
  // Transparency flags for the background and then each mode picture, then the stretch flags the
  // same way; UnpackSkin reads them in this order.
  for (bool b : skin.picture_transparent) PutBool(out, b);
  PutBool(out, skin.background_stretched);
  for (bool b : skin.picture_stretched) PutBool(out, b);
  PutPicture(out, skin.background);
  for (const auto& p : skin.pictures) PutPicture(out, p);
  return out;
}

bool UnpackSkin(std::string_view packed, TSkin& skin, std::string& error) {
  FieldReader r(packed);
  // Filled in a local and moved over only on success, so the caller's skin stays untouched on
  // failure.
  TSkin s;
  s.name = r.String("the skin name");
  s.label_font = ReadFont(r, "the label font");
  s.list_font = ReadFont(r, "the list font");
  s.window_color = r.U32("the window colour");
  s.list_color = r.U32("the list colour");
  s.reserved = r.String("the unused text");
  s.background_transparent = r.Bool("the picture flags");
  for (bool& b : s.picture_transparent) b = r.Bool("the picture flags");
  s.background_stretched = r.Bool("the picture flags");
  for (bool& b : s.picture_stretched) b = r.Bool("the picture flags");
  s.background = ReadPicture(r, "the background");
  // Each picture is named by its index for the error, e.g. "mode picture 2 is not a Windows
  // bitmap".
  for (int i = 0; i < TSkin::kModePictures; ++i) s.pictures[i] = ReadPicture(r, "mode picture " + std::to_string(i));
  if (!r.ok()) {
    error = r.error();
    return false;
  }
  skin = std::move(s);
  return true;
}

std::string WriteSkin(const TSkin& skin) {
  return Deflate(PackSkin(skin));
}

bool ReadSkin(std::string_view file_bytes, TSkin& skin, std::string& error, size_t max_inflated) {
  std::string packed;
  // Unpacking runs only after the whole stream inflated within the bound.
  return InflateBounded(file_bytes, max_inflated, packed, error) && UnpackSkin(packed, skin, error);
}

bool ReadSkinFile(const std::string& path, TSkin& skin, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  // Deflate never shrinks data by more than about a thousand to one, so a file this large
  // cannot inflate to an acceptable skin; reading stops there instead of filling memory.
  constexpr size_t kMaxFileBytes = kMaxSkinInflatedBytes;
  std::string bytes;
  char chunk[65536];
  // The gcount test keeps the final partial chunk, where read fails at end of file but still
  // delivered bytes.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    if (static_cast<size_t>(in.gcount()) > kMaxFileBytes - bytes.size()) {
      error = path + ": larger than any skin";
      return false;
    }
    bytes.append(chunk, static_cast<size_t>(in.gcount()));
  }
  // bad() separates a real read error from the ordinary fail flag set at end of file.
  if (in.bad()) {
    error = path + ": read error";
    return false;
  }
  if (!ReadSkin(bytes, skin, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

std::optional<TRgb> SkinColorRgb(uint32_t windows_color) {
  // A set high byte gives nothing; 0x00FF8000 gives red 0x00, green 0x80, blue 0xFF.
  if ((windows_color >> 24) != 0) return std::nullopt;
  return TRgb{static_cast<uint8_t>(windows_color & 0xff), static_cast<uint8_t>((windows_color >> 8) & 0xff),
              static_cast<uint8_t>((windows_color >> 16) & 0xff)};
}

// The inverse of SkinColorRgb for every colour it returns; the high byte is always zero.
uint32_t WindowsColor(TRgb rgb) {
  return static_cast<uint32_t>(rgb.red) | (static_cast<uint32_t>(rgb.green) << 8) |
         (static_cast<uint32_t>(rgb.blue) << 16);
}

}  // namespace mk
