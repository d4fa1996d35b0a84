#pragma once

#include <string>

#include "proxylist/fetch_worker.h"

namespace mk {

// Asks a proxy (Addr, Port) to open a tunnel to Host ("address:port" of the checker's test
// server) and reads until either end closes. The empty line sent after the request head
// travels through an open tunnel as the judging server's whole "request", so the server
// echoes it and closes, which ends the run without waiting for a time limit. Nothing in
// it carries a check token: the judging server writes nothing of it into any row.
class TTunnelProbe : public THttpGetBin {
 public:
  TTunnelProbe();

 protected:
  void SendRequest() override;
};

// Why a finished probe does not show a tunnel to the judging server; empty when it does: the
// answer starts with a 2xx status line and the server's banner came through.
std::string TunnelRefusalReason(const THttpGetBin& probe, const std::string& banner);

}  // namespace mk
