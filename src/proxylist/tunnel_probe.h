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

// Whether a probe that did not show a tunnel tells that the proxy refuses every tunnel, or
// only one to the test server's port. Many proxies open tunnels only to some ports (443 as
// a rule) and answer any other with a status of their own (403): such an answer refuses
// that port alone. No answer, no HTTP, a 2xx that led nowhere, or 405 or 501 (CONNECT
// itself not allowed or not known) refuse every tunnel.
bool RefusesEveryTunnel(const THttpGetBin& probe);

}  // namespace mk
