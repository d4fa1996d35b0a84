// A private folder for harnesses whose parser reads files: made once per process, made the
// working folder (so relative names the code under test uses land there too) and removed
// when the process ends.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace mk::fuzz {

inline std::string ScratchDir() {
  // A plain array: it is still there when the exit handler removes the folder, which a
  // static string (destroyed before a handler registered ahead of it) would not be.
  static char dir[] = "/tmp/mk-fuzz-XXXXXX";
  static const bool made = [] {
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0) {
      std::perror("mk-fuzz scratch folder");
      std::abort();
    }
    std::atexit([] { std::filesystem::remove_all(dir); });
    return true;
  }();
  (void)made;
  return dir;
}

// Writes bytes to a file of the scratch folder and returns its path.
inline std::string WriteScratchFile(const std::string& name, const std::string& bytes) {
  const std::string path = ScratchDir() + "/" + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

}  // namespace mk::fuzz
