#include "app/reg_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/atomic_file.h"

namespace mk {
namespace {

constexpr const char* kHeader = "Windows Registry Editor Version 5.00";

// A backslash before a backslash or a quote, as the format has it. A value is one line,
// so CR and LF are written as a backslash and "r" or "n". A backslash standing for itself
// is always doubled, so those pairs never meant anything else in any store.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
  }
  return out;
}

char Unescape(char c) {
  return c == 'r' ? '\r' : c == 'n' ? '\n' : c;
}

// Reads a quoted string starting at text[pos] == '"'; returns the position after it.
std::optional<size_t> ReadQuoted(const std::string& text, size_t pos, std::string& out) {
  if (pos >= text.size() || text[pos] != '"') return std::nullopt;
  out.clear();
  for (size_t i = pos + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      out += Unescape(text[++i]);
    } else if (c == '"') {
      return i + 1;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

}  // namespace

void RegStore::Set(const std::string& name, Value value) {
  for (auto& [n, v] : values_) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(name, std::move(value));
}

std::optional<RegStore::Value> RegStore::Get(const std::string& name) const {
  for (const auto& [n, v] : values_)
    if (n == name) return v;
  return std::nullopt;
}

void RegStore::Parse(const std::string& text) {
  values_.clear();
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string name;
    auto after_name = ReadQuoted(line, 0, name);
    if (!after_name || *after_name >= line.size() || line[*after_name] != '=') continue;
    size_t value_pos = *after_name + 1;
    if (line.compare(value_pos, 6, "dword:") == 0) {
      std::string hex = line.substr(value_pos + 6);
      if (hex.empty() || hex.size() > 8 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        continue;
      Set(name, static_cast<uint32_t>(std::stoul(hex, nullptr, 16)));
    } else {
      std::string value;
      if (ReadQuoted(line, value_pos, value)) Set(name, value);
    }
  }
}

std::string RegStore::Text() const {
  std::string out = std::string(kHeader) + "\r\n\r\n[" + kKeyPath + "]\r\n";
  for (const auto& [name, value] : values_) {
    out += "\"" + Escape(name) + "\"=";
    if (const auto* s = std::get_if<std::string>(&value)) {
      out += "\"" + Escape(*s) + "\"";
    } else {
      char hex[16];
      std::snprintf(hex, sizeof hex, "dword:%08x", std::get<uint32_t>(value));
      out += hex;
    }
    out += "\r\n";
  }
  return out;
}

bool RegStore::Load(const std::string& path) {
  path_ = path;
  values_.clear();
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;  // a new, empty key
  if (!S_ISREG(st.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  Parse(text.str());
  return true;
}

bool RegStore::Open(const std::string& path) {
  if (!Load(path)) return false;
  return access(path.c_str(), F_OK) == 0 || Save() == 0;
}

int RegStore::Save() const {
  return path_.empty() ? ENOENT : WriteFileAtomically(path_, Text(), kStoreFileMode);
}

}  // namespace mk
