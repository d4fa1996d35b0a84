#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace mk {

// The per-user key of typed values, kept as one file in the Windows .reg text format so
// that strings and 32-bit numbers keep their types:
//   "name"="text"          "name"=dword:0000000e
// In a text a backslash escapes a backslash or a quote; CR and LF are written "\r" and
// "\n", so every value stays on its line.
class RegStore {
 public:
  using Value = std::variant<std::string, uint32_t>;
  static constexpr const char* kKeyPath = "HKEY_CURRENT_USER\\SOFTWARE\\Tarvelo\\Murkeler";
  // A new key file is for its owner only: it holds the SOCKS password.
  static constexpr unsigned kStoreFileMode = 0600;

  // Reads the key file; where there is none the key starts empty. False when there is
  // one that cannot be read.
  bool Load(const std::string& path);
  // Loads the key file, creating an empty key when there is none. False when it can be
  // neither read nor created.
  bool Open(const std::string& path);
  std::optional<Value> Get(const std::string& name) const;
  void SetString(const std::string& name, const std::string& value) { Set(name, value); }
  void SetDword(const std::string& name, uint32_t value) { Set(name, value); }
  // Writes the key through a temporary file renamed over the old one. Returns 0, or the
  // errno of the failure (the old file then stays as it was).
  int Save() const;

  std::string Text() const;
  // Parses the text of a key file; lines it does not understand are skipped.
  void Parse(const std::string& text);

 private:
  void Set(const std::string& name, Value value);

  std::string path_;
  // In the order first set or read: the file reads like the settings table.
  std::vector<std::pair<std::string, Value>> values_;
};

}  // namespace mk
