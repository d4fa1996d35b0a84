// The name lookups of a test program, seen and steered: every name asked of getaddrinfo
// is recorded; names ending in ".socks-only.invalid" are known to no resolver here (they
// fail at once, nothing is sent); names given a fake address resolve to it, without a
// query. Include it in exactly one file of a test program: it defines getaddrinfo for the
// whole program (every other name goes to the system's resolver as usual).
#pragma once

#include <dlfcn.h>
#include <netdb.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace mk::test {

struct LookupRecorder {
  std::mutex mutex;
  std::vector<std::string> names;
  std::map<std::string, std::string> fake;  // name -> dotted address

  static LookupRecorder& Get() {
    static LookupRecorder recorder;
    return recorder;
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mutex);
    return names;
  }
  bool Asked(const std::string& name) {
    std::lock_guard lock(mutex);
    for (const std::string& n : names)
      if (n == name) return true;
    return false;
  }
  void Reset(std::map<std::string, std::string> answers = {}) {
    std::lock_guard lock(mutex);
    names.clear();
    fake = std::move(answers);
  }
};

// A name only the tests' SOCKS servers can reach.
inline bool KnownToNoResolver(const std::string& name) {
  const std::string suffix = ".socks-only.invalid";
  return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace mk::test

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  std::string answer = node != nullptr ? node : "";
  if (node != nullptr) {
    auto& r = mk::test::LookupRecorder::Get();
    std::lock_guard lock(r.mutex);
    r.names.emplace_back(node);
    if (auto it = r.fake.find(node); it != r.fake.end()) answer = it->second;
  }
  if (node != nullptr && mk::test::KnownToNoResolver(node)) return EAI_NONAME;
  return real(node != nullptr ? answer.c_str() : nullptr, service, hints, res);
}
