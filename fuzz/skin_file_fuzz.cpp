// A skin file: compressed bytes a user downloads from anywhere. The input is the file; a
// bound far below the program's own keeps a run from spending its time inflating.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/skin_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  mk::TSkin skin;
  std::string error;
  if (mk::ReadSkin(bytes, skin, error, 1 << 20)) {
    // What was read packs and reads back to the same skin.
    mk::TSkin again;
    if (!mk::ReadSkin(mk::WriteSkin(skin), again, error, 4 << 20) || !(again == skin)) std::abort();
  }
  // The unpacking alone, for inputs the fuzzer cannot get through zlib's checksum.
  mk::TSkin unpacked;
  mk::UnpackSkin(bytes, unpacked, error);
  return 0;
}
