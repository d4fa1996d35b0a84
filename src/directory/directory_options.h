#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "directory/directory_front.h"
#include "directory/node_prober.h"
#include "directory/node_table.h"

namespace mk::directory {

struct DirectoryOptions {
  std::string bind = "0.0.0.0";
  int port = 8080;
  std::string db = "murkeler-directory.db";
  // HTTPS instead of HTTP: PEM files of the certificate (chain) and its key; both or neither.
  std::string tls_cert;
  std::string tls_key;
  FrontOptions front;
  TablePolicy table;
  ProberOptions prober;
  bool help = false;
  bool version = false;
};

extern const char kDirectoryUsage[];

// Reads the command line (without the program name). False with *error set on an unknown
// option, a missing value or a value out of range.
bool ParseDirectoryOptions(const std::vector<std::string>& args, DirectoryOptions* options, std::string* error);

}  // namespace mk::directory
