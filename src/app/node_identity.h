#pragma once

#include <memory>
#include <string>

#include "net/tls_context.h"

namespace mk {

// The key a node is known by across restarts: a private key in a file of the data
// directory (mode 0600), made at the first start and never written over. A file that is
// there but does not read is left alone, and the node offers no private link until its
// owner deals with it.
struct TNodeIdentity {
  std::shared_ptr<TTlsContext> server;  // null when the node has no usable key
  std::string pin;                      // what the announcement publishes
  bool made_new = false;                // the key was made by this start
  std::string error;                    // why there is none
};

inline constexpr char kNodeKeyFile[] = "node_key.pem";

TNodeIdentity LoadOrMakeNodeIdentity(const std::string& path);

}  // namespace mk
