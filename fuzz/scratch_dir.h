// A private folder for harnesses whose parser reads files: made once per process and
// made the working folder, so relative names the code under test uses land there too.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace mk::fuzz {

inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    char templ[] = "/tmp/mk-fuzz-XXXXXX";
    const char* made = mkdtemp(templ);
    if (made == nullptr || chdir(made) != 0) {
      std::perror("mk-fuzz scratch folder");
      std::abort();
    }
    return std::string(made);
  }();
  return dir;
}

// Writes bytes to a file of the scratch folder and returns its path.
inline std::string WriteScratchFile(const std::string& name, const std::string& bytes) {
  const std::string path = ScratchDir() + "/" + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

}  // namespace mk::fuzz
