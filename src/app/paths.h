#pragma once

#include <string>

namespace mk {

// Where the agent keeps its things. With $MURKELER_HOME everything goes there (several
// instances on one machine, tests); else the XDG base directories.
struct AppPaths {
  std::string config_dir;       // holds the settings store
  std::string data_dir;         // the working directory: rule files, lists, logs
  std::string store_file;       // the settings store
  std::string instance_socket;  // single-instance rendezvous, one per data directory
};

AppPaths ResolveAppPaths();
// Creates the directory and its parents; false if it cannot.
bool MakeDirectories(const std::string& path);
// `path` made absolute against the current working directory (for paths a user typed,
// before the working directory changes).
std::string AbsolutePath(const std::string& path);

}  // namespace mk
