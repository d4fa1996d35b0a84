#pragma once

#include <string>

#include "app/paths.h"

namespace mk {

struct ListCheckOptions {
  std::string file;       // empty: the stored list
  std::string test_port;  // the test server's port for this run ("" : 80)
  int run_timeout_s = 0;  // 0: the fetch workers' own limit
  bool verbose = false;   // print the checking log as well
};

// `murkelerd --check`: checks every row of a list file with the checker the desktop uses,
// shows the progress on standard error, writes the results back into the file and prints
// a summary. The stored list is written in the agent's form; a named file keeps its lines
// and gets each verdict beside its proxy's line (WriteVerdictsBeside). Returns the exit status: 0 when the run
// completed, 1 when the list could not be read or written, no check could run (the test server could not listen, the
// settings' fixed address is empty, the machine has no address for proxies to reach: then the output says why and the
// file stays as it was), or the run was interrupted.
int RunListCheck(const AppPaths& paths, const ListCheckOptions& options);

}  // namespace mk
