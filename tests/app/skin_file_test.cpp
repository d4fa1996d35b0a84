#include "app/skin_file.h"

#include <sys/wait.h>
#include <zlib.h>

#include <cstdlib>
#include <functional>

#include "support/app_test_support.h"

namespace mk {
namespace {

std::string Bitmap(const std::string& body) {
  return "BM" + body;
}

// A skin that uses every field, with values that catch sign, byte-order and width mistakes.
TSkin RichSkin() {
  TSkin s;
  s.name = "Nacht \xe4 Blau";
  s.label_font = {.charset = 255,
                  .color = 0x00C08040,
                  .height = -13,
                  .face = "Liberation Sans",
                  .pitch = 2,
                  .pixels_per_inch = 96,
                  .size = 10,
                  .style = 15};
  s.list_font = {.charset = 0,
                 .color = 0xFF000008,
                 .height = 12,
                 .face = "Mono",
                 .pitch = 1,
                 .pixels_per_inch = 120,
                 .size = 9,
                 .style = TSkinFont::kItalic};
  s.window_color = 0x00102030;
  s.list_color = 0xFF00000F;
  s.reserved = std::string("x\0y", 3);
  s.background_transparent = true;
  s.picture_transparent = {false, true, false};
  s.background_stretched = false;
  s.picture_stretched = {true, false, true};
  s.background = Bitmap("background");
  s.pictures = {Bitmap("direct"), Bitmap(std::string(300, '\x7f')), Bitmap("super")};
  return s;
}

std::string Deflate(const std::string& in) {
  uLongf size = compressBound(in.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()), in.size()),
            Z_OK);
  out.resize(size);
  return out;
}

// Little-endian helpers for spelling out a packed skin by hand.
std::string U32(uint32_t v) {
  return {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)};
}
std::string Str(const std::string& s) {
  return U32(uint32_t(s.size())) + s;
}

TEST(SkinFileTest, WrittenSkinsReadBackEqual) {
  TSkin rich = RichSkin();
  TSkin bare;
  TSkin some_pictures = rich;
  some_pictures.background.reset();
  some_pictures.pictures[0].reset();
  some_pictures.pictures[2].reset();
  TSkin empty_strings = rich;
  empty_strings.label_font.face.clear();
  empty_strings.pictures[1] = Bitmap("");

  for (const TSkin* skin : {&rich, &bare, &some_pictures, &empty_strings}) {
    TSkin back;
    back.name = "stale";
    std::string error;
    ASSERT_TRUE(ReadSkin(WriteSkin(*skin), back, error)) << error;
    EXPECT_EQ(back, *skin) << skin->name;
  }
}

// The round trip above would pass with any format both sides agree on; this pins the
// stored layout itself.
TEST(SkinFileTest, PackedLayout) {
  TSkin s;
  s.name = "N";
  s.label_font = {.charset = 1,
                  .color = 0x00ABCDEF,
                  .height = -12,
                  .face = "F",
                  .pitch = 2,
                  .pixels_per_inch = 96,
                  .size = 9,
                  .style = TSkinFont::kBold};
  s.list_font = {
      .charset = 2, .color = 3, .height = 4, .face = "", .pitch = 5, .pixels_per_inch = 6, .size = 7, .style = 8};
  s.window_color = 0x11223344;
  s.list_color = 0x55667788;
  s.reserved = "r";
  s.picture_transparent = {true, false, false};
  s.background_stretched = true;
  s.picture_stretched = {false, false, true};
  s.pictures[1] = "BMx";

  // clang-format off
  const std::string expected =
      Str("N") +
      U32(1) + U32(0x00ABCDEF) + U32(uint32_t(-12)) + Str("F") + U32(2) + U32(96) + U32(9) + U32(1) +  // label font
      U32(2) + U32(3) + U32(4) + Str("") + U32(5) + U32(6) + U32(7) + U32(8) +  // list font
      U32(0x11223344) + U32(0x55667788) +  // window and list colours
      Str("r") +
      std::string("\0\1\0\0" "\1\0\0\1", 8) +  // transparent, stretched
      "\1" +  // no background
      "\1" +  // no Direct Net picture
      std::string("\0", 1) + Str("BMx") +  // the Murkel Mode picture
      "\1";  // no SUPER Murkel Mode picture
  // clang-format on
  EXPECT_EQ(PackSkin(s), expected);

  // The file is that content as one zlib stream.
  std::string error;
  TSkin back;
  ASSERT_TRUE(ReadSkin(Deflate(expected), back, error)) << error;
  EXPECT_EQ(back, s);
}

// Every damaged file must be refused with a reason, leave the skin as it was, and not
// crash (the sanitizer builds run this too).
void ExpectRefused(std::string_view bytes, const std::string& what) {
  TSkin skin;
  skin.name = "before";
  std::string error;
  ASSERT_FALSE(ReadSkin(bytes, skin, error)) << what;
  EXPECT_FALSE(error.empty()) << what;
  EXPECT_EQ(skin.name, "before") << what;
}

TEST(SkinFileTest, AFileCutAnywhereIsRefused) {
  const std::string file = WriteSkin(RichSkin());
  for (size_t n = 0; n < file.size(); ++n)
    ExpectRefused(std::string_view(file).substr(0, n), "cut at " + std::to_string(n));

  // The content cut short, then compressed whole, so the unpacking sees every short form.
  const std::string packed = PackSkin(RichSkin());
  for (size_t n = 0; n < packed.size(); ++n)
    ExpectRefused(Deflate(packed.substr(0, n)), "content cut at " + std::to_string(n));
}

// The checksum catches a changed byte. The one exception is a change that leaves the
// stream meaning the same content (a back-reference into a run of equal bytes moved along
// the run); that file is still the same skin.
TEST(SkinFileTest, AFileWithAByteChangedIsRefusedUnlessItIsStillTheSameSkin) {
  const TSkin original = RichSkin();
  const std::string file = WriteSkin(original);
  for (size_t i = 0; i < file.size(); ++i)
    for (unsigned char mask : {0x01, 0x80, 0xff}) {
      std::string bad = file;
      bad[i] = char(bad[i] ^ mask);
      TSkin skin;
      std::string error;
      if (ReadSkin(bad, skin, error)) {
        EXPECT_EQ(skin, original) << "byte " << i << " ^ " << int(mask);
      } else {
        EXPECT_FALSE(error.empty()) << i;
        EXPECT_EQ(skin, TSkin{}) << i;
      }
    }
  ExpectRefused(file + '\0', "a byte after the stream");
}

// A change inside the content passes the checksum when it is compressed afresh; most such
// changes are values the reader cannot judge, but none may make it read out of bounds.
TEST(SkinFileTest, ContentWithAByteChangedNeverReadsOutOfBounds) {
  const std::string packed = PackSkin(RichSkin());
  for (size_t i = 0; i < packed.size(); ++i)
    for (unsigned char mask : {0x01, 0x80, 0xff}) {
      std::string bad = packed;
      bad[i] = char(bad[i] ^ mask);
      TSkin skin;
      std::string error;
      if (!UnpackSkin(bad, skin, error)) {
        EXPECT_FALSE(error.empty()) << i;
      }
    }
}

TEST(SkinFileTest, ContentThatCannotBeASkinIsRefused) {
  const TSkin good = RichSkin();
  // Offsets into the packed rich skin: the name's length, then the label font.
  const size_t name_length = 0, label_charset = 4 + good.name.size();
  const size_t label_style = label_charset + 4 * 3 + 4 + good.label_font.face.size() + 4 * 3;
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    const char* reason;  // a word the error must hold
  };
  const std::string packed = PackSkin(good);
  const Case cases[] = {
      {"a name longer than the file", [&](std::string& p) { p.replace(name_length, 4, U32(uint32_t(p.size()))); },
       "length"},
      {"a length near 4 GiB", [&](std::string& p) { p.replace(name_length, 4, U32(0xFFFFFFF0)); }, "length"},
      {"character set 256", [&](std::string& p) { p.replace(label_charset, 4, U32(256)); }, "character set"},
      {"a negative character set", [&](std::string& p) { p.replace(label_charset, 4, U32(uint32_t(-1))); },
       "character set"},
      {"an unknown style bit", [&](std::string& p) { p.replace(label_style, 4, U32(16)); }, "style"},
  };
  for (const Case& c : cases) {
    std::string bad = packed;
    c.damage(bad);
    TSkin skin;
    std::string error;
    EXPECT_FALSE(UnpackSkin(bad, skin, error)) << c.what;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
  }

  TSkin not_a_bitmap = good;
  not_a_bitmap.pictures[2] = "PNG...";
  TSkin skin;
  std::string error;
  EXPECT_FALSE(ReadSkin(WriteSkin(not_a_bitmap), skin, error));
  EXPECT_NE(error.find("mode picture 2"), std::string::npos) << error;
}

TEST(SkinFileTest, InflatingStopsAtTheBound) {
  const std::string packed = PackSkin(RichSkin());
  const std::string file = WriteSkin(RichSkin());
  TSkin skin;
  std::string error;
  EXPECT_TRUE(ReadSkin(file, skin, error, packed.size())) << error;
  EXPECT_FALSE(ReadSkin(file, skin, error, packed.size() - 1));
  EXPECT_NE(error.find("larger"), std::string::npos) << error;

  // The default bound: a small file of zeros that would inflate to one byte more than it.
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, Z_BEST_SPEED), Z_OK);
  const std::string zeros(1 << 20, '\0');
  std::string bomb;
  char out[65536];
  size_t left = kMaxSkinInflatedBytes + 1;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    size_t n = std::min(left, zeros.size());
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = uInt(n);
    left -= n;
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      rc = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      bomb.append(out, sizeof out - z.avail_out);
    } while (z.avail_out == 0 || (left == 0 && rc != Z_STREAM_END));
  }
  deflateEnd(&z);
  ASSERT_LT(bomb.size(), 1u << 20);
  error.clear();
  EXPECT_FALSE(ReadSkin(bomb, skin, error));
  EXPECT_NE(error.find("larger"), std::string::npos) << error;
}

TEST(SkinFileTest, WindowsColours) {
  struct Case {
    uint32_t value;
    std::optional<TRgb> rgb;
  };
  const Case cases[] = {
      {0x00302010, TRgb{0x10, 0x20, 0x30}}, {0x00FFFFFF, TRgb{255, 255, 255}},
      {0xFF00000F, std::nullopt},  // a system colour
      {0x1FFFFFFF, std::nullopt},  // "none"
      {0x20000000, std::nullopt},  // "default"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SkinColorRgb(c.value), c.rgb) << std::hex << c.value;
    if (c.rgb) {
      EXPECT_EQ(WindowsColor(*c.rgb), c.value);
    }
  }
}

class SkinFileOnDiskTest : public testing::InTempDir {
 protected:
  // Runs the project's skin tool; returns its exit code.
  static int MakeSkin(const std::string& args) {
    int status = std::system((std::string(MK_MAKE_SKIN) + " " + args + " >tool.out 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  struct BmpInfo {
    int32_t width = 0, height = 0;
    int bits = 0;
  };
  // The header of a 24-bit Windows bitmap as the tool writes it, checked for consistency.
  static BmpInfo Inspect(const std::string& bmp) {
    auto le = [&](size_t at, int bytes) {
      uint32_t v = 0;
      for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bmp[at + i]);
      return v;
    };
    BmpInfo info;
    if (bmp.size() < 54 || le(2, 4) != bmp.size() || le(14, 4) != 40) return info;
    info.width = int32_t(le(18, 4));
    info.height = int32_t(le(22, 4));
    info.bits = int(le(28, 2));
    const uint32_t row = (uint32_t(info.width) * 3 + 3) & ~3u;
    if (le(10, 4) + row * uint32_t(info.height) != bmp.size()) return {};
    return info;
  }
};

TEST_F(SkinFileOnDiskTest, AMissingFileIsAnError) {
  TSkin skin;
  std::string error;
  EXPECT_FALSE(ReadSkinFile("no-such.skin", skin, error));
  EXPECT_NE(error.find("no-such.skin"), std::string::npos) << error;
}

TEST_F(SkinFileOnDiskTest, TheToolsDefaultSkinHasEverything) {
  ASSERT_EQ(MakeSkin("default.skin"), 0) << Read("tool.out");
  TSkin skin;
  std::string error;
  ASSERT_TRUE(ReadSkinFile("default.skin", skin, error)) << error;
  EXPECT_FALSE(skin.name.empty());
  EXPECT_FALSE(skin.label_font.face.empty());
  EXPECT_FALSE(skin.list_font.face.empty());
  EXPECT_TRUE(SkinColorRgb(skin.window_color));
  ASSERT_TRUE(skin.background);
  EXPECT_EQ(Inspect(*skin.background).bits, 24);
  for (int i = 0; i < TSkin::kModePictures; ++i) {
    ASSERT_TRUE(skin.pictures[i]) << i;
    EXPECT_EQ(Inspect(*skin.pictures[i]).bits, 24) << i;
    for (int j = 0; j < i; ++j) EXPECT_NE(*skin.pictures[i], *skin.pictures[j]) << "mode pictures " << i << ", " << j;
  }
}

TEST_F(SkinFileOnDiskTest, TheToolTakesItsValuesFromTheCommandLine) {
  ASSERT_EQ(MakeSkin("--name 'Night Owl' --label-font 'Liberation Serif:12:bi' --list-font Mono:8 "
                     "--window-color '#102030' --list-text A0B0C0 --picture-size 33x17 --no-background --tile "
                     "--transparent owl.skin"),
            0)
      << Read("tool.out");
  TSkin skin;
  std::string error;
  ASSERT_TRUE(ReadSkinFile("owl.skin", skin, error)) << error;
  EXPECT_EQ(skin.name, "Night Owl");
  EXPECT_EQ(skin.label_font.face, "Liberation Serif");
  EXPECT_EQ(skin.label_font.size, 12);
  EXPECT_EQ(skin.label_font.height, -16);  // 12 points at 96 pixels per inch
  EXPECT_EQ(skin.label_font.style, TSkinFont::kBold | TSkinFont::kItalic);
  EXPECT_EQ(skin.list_font.face, "Mono");
  EXPECT_EQ(skin.list_font.style, 0);
  EXPECT_EQ(SkinColorRgb(skin.window_color), (TRgb{0x10, 0x20, 0x30}));
  EXPECT_EQ(SkinColorRgb(skin.list_font.color), (TRgb{0xA0, 0xB0, 0xC0}));
  EXPECT_FALSE(skin.background);
  EXPECT_FALSE(skin.background_stretched);
  EXPECT_EQ(skin.picture_transparent, (std::array<bool, 3>{true, true, true}));
  ASSERT_TRUE(skin.pictures[1]);
  BmpInfo info = Inspect(*skin.pictures[1]);
  EXPECT_EQ(info.width, 33);
  EXPECT_EQ(info.height, 17);
}

TEST_F(SkinFileOnDiskTest, TheToolRefusesABadCommandLineAndWritesNothing) {
  for (const char* args :
       {"", "--name", "--frobnicate out.skin", "--window-color 12345 out.skin", "--label-font Sans:0 out.skin",
        "--label-font Sans:9:q out.skin", "--picture-size 10x out.skin", "a.skin b.skin"}) {
    EXPECT_EQ(MakeSkin(args), 2) << args;
    for (const auto& entry : std::filesystem::directory_iterator("."))
      EXPECT_EQ(entry.path().filename(), "tool.out") << args;
  }
}

}  // namespace
}  // namespace mk
