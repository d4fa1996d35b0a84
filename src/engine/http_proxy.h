#pragma once

#include <string>

#include "engine/proxy_client.h"

namespace mk {

// The session that goes straight to the web server the browser asks for: it waits for
// the request head, takes host and port from its "Host:" field, turns the request line
// into the form a web server expects and connects P2 there. FTP URLs are refused with a
// small page.
class THttpProxy : public TProxyClient {
 public:
  // Longest request head buffered while looking for the destination.
  static constexpr size_t kMaxRequestHead = 64 * 1024;
  // The analysis looks for the "Host:" field in the first bytes only.
  static constexpr size_t kAnalysisWindow = 999;

 protected:
  void StartUpstream() override;
  bool AnalyseRequest() override;
  bool FindDestination();
  // The destination is this very listener (its port on an address of this machine).
  bool NamesThisProxy();

 private:
  void RefuseFtp(const std::string& first_line, size_t ftp_pos);
  void RefuseRequest(const std::string& reason);
};

}  // namespace mk
