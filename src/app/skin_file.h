#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mk {

// A font as a skin describes it, in the Windows terms the file stores.
struct TSkinFont {
  static constexpr int32_t kBold = 1;
  static constexpr int32_t kItalic = 2;
  static constexpr int32_t kUnderline = 4;
  static constexpr int32_t kStrikeOut = 8;

  int32_t charset = 0;  // 0..255
  uint32_t color = 0;   // a Windows colour value, see SkinColorRgb
  int32_t height = 0;   // negative: character height in pixels, as Windows fonts keep it
  std::string face;
  int32_t pitch = 0;
  int32_t pixels_per_inch = 96;
  int32_t size = 0;   // points
  int32_t style = 0;  // kBold | kItalic | kUnderline | kStrikeOut

  bool operator==(const TSkinFont&) const = default;
};

// Everything a skin file holds. The pictures are kept as the Windows bitmap streams of the
// file, undecoded: the window that shows them decodes them with its toolkit.
struct TSkin {
  static constexpr int kModePictures = 3;  // Direct Net, Murkel Mode, SUPER Murkel Mode

  std::string name;
  TSkinFont label_font;
  TSkinFont list_font;
  uint32_t window_color = 0;
  uint32_t list_color = 0;
  std::string reserved;  // stored in every file, used by nothing; carried through unchanged
  bool background_transparent = false;
  std::array<bool, kModePictures> picture_transparent{};
  bool background_stretched = false;
  std::array<bool, kModePictures> picture_stretched{};
  std::optional<std::string> background;                           // absent: the window keeps its plain colour
  std::array<std::optional<std::string>, kModePictures> pictures;  // absent: the built-in one

  bool operator==(const TSkin&) const = default;
};

// More than any sensible skin inflates to (a full-screen 24-bit background and three
// pictures fit many times); a file that inflates beyond it is refused rather than filling
// memory.
inline constexpr size_t kMaxSkinInflatedBytes = 64u << 20;

// The skin's fields in their stored order, little-endian, as they are before compression.
std::string PackSkin(const TSkin& skin);
// The reverse of PackSkin. Every length is checked against the bytes left, so a corrupt
// block is refused without a large allocation. Bytes after the last picture are ignored.
// On failure `skin` is untouched and `error` says what was wrong.
bool UnpackSkin(std::string_view packed, TSkin& skin, std::string& error);

// A skin file's bytes: PackSkin as one zlib stream.
std::string WriteSkin(const TSkin& skin);
// Inflates one zlib stream of at most `max_inflated` bytes (checksum verified, nothing may
// follow it) and unpacks it. On failure `skin` is untouched and `error` says why.
bool ReadSkin(std::string_view file_bytes, TSkin& skin, std::string& error,
              size_t max_inflated = kMaxSkinInflatedBytes);
// ReadSkin of the file at `path`; an unreadable file is an error like a corrupt one.
bool ReadSkinFile(const std::string& path, TSkin& skin, std::string& error);

struct TRgb {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  bool operator==(const TRgb&) const = default;
};

// A Windows colour value holds blue in its third byte and red in its lowest; a value with a
// high byte set names a system colour or "none" rather than a colour. The latter give
// nothing, and the window keeps its toolkit's colour there.
std::optional<TRgb> SkinColorRgb(uint32_t windows_color);
uint32_t WindowsColor(TRgb rgb);

}  // namespace mk
