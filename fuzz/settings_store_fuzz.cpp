// The settings store as the agent reads it at start: a text file in the user's folder
// that anything may have written. The input is the file's bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/reg_store.h"
#include "app/settings_store.h"
#include "common/settings.h"
#include "scratch_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  mk::Settings() = mk::TSettings{};
  mk::ReadSettings(mk::fuzz::WriteScratchFile("settings.reg", text));
  // What was read is written back and read again as the same key.
  mk::RegStore store;
  store.Parse(text);
  mk::RegStore again;
  again.Parse(store.Text());
  if (again.Text() != store.Text()) std::abort();
  return 0;
}
