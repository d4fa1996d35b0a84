/*
 * Works out from environment variables where the agent keeps its settings store, its data and its
 * single-instance socket, and creates directory chains. ResolveAppPaths only computes the paths;
 * nothing in it creates a directory.
 */
#include "app/paths.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>

namespace mk {
namespace {

// A variable that is set but empty reads the same as an unset one.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string HomeDir() {
  std::string home = Env("HOME");
  return home.empty() ? std::string("/tmp") : home;
}

}  // namespace

std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  // When the working directory cannot be read, the path comes back still relative.
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

bool MakeDirectories(const std::string& path) {
  if (path.empty()) return false;
  std::string partial;
  size_t pos = 0;
  // Creates each prefix ending before a slash, then the whole path: for "/a/b" it tries "/a", then
  // "/a/b". The search starts past position 0, so a leading slash never yields an empty prefix.
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // An existing prefix passes as EEXIST even when it is a file, so this checks that a directory is
  // really there.
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

AppPaths ResolveAppPaths() {
  AppPaths p;
  std::string home = Env("MURKELER_HOME");
  if (!home.empty()) {
    home = AbsolutePath(home);
    p.config_dir = home;
    p.data_dir = home;
  } else {
    std::string config = Env("XDG_CONFIG_HOME");
    std::string data = Env("XDG_DATA_HOME");
    p.config_dir = (config.empty() ? HomeDir() + "/.config" : config) + "/murkeler";
    p.data_dir = (data.empty() ? HomeDir() + "/.local/share" : data) + "/murkeler";
  }
  p.store_file = p.config_dir + "/murkeler.reg";

  // One rendezvous per data directory; socket paths are short (108 bytes), so the name is
  // a hash of the directory in the runtime directory when there is one.
  std::string runtime = Env("XDG_RUNTIME_DIR");
  std::string name = "murkeler-" + std::to_string(std::hash<std::string>{}(p.data_dir) % 1000000007ULL) + ".sock";
  std::string candidate = runtime.empty() ? p.data_dir + "/murkeler.sock" : runtime + "/" + name;
  // sun_path must also hold the terminating zero, hence >=. The /tmp fallback keeps the hashed
  // name and adds the user id.
  if (candidate.size() >= sizeof(sockaddr_un{}.sun_path)) candidate = "/tmp/" + std::to_string(getuid()) + "-" + name;
  p.instance_socket = candidate;
  return p;
}

}  // namespace mk
