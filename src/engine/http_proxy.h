#pragma once

#include <string>
#include <vector>

#include "engine/gateway_check.h"
#include "engine/proxy_client.h"
#include "engine/request_framing.h"
#include "engine/response_head.h"
#include "net/ip_address.h"

namespace mk {

// The session that goes straight to the web server the browser asks for: it waits for
// the request head, takes host and port from its "Host:" field (or from the request's
// absolute URL when it has none), turns the request line into the form a web server
// expects and connects P2 there. One request per browser connection: what the browser
// sends after it never goes upstream, and the answer's head tells the browser so. FTP
// URLs are refused with a small page; so is every client the gateway rules do not admit.
class THttpProxy : public TProxyClient {
 public:
  // Longest request head buffered while looking for the destination.
  static constexpr size_t kMaxRequestHead = 64 * 1024;

 protected:
  void StartUpstream() override;
  bool AnalyseRequest() override;
  void BrowserBytes(char* data, int len) override;
  void UpstreamBytes(char* data, int len) override;
  void P1PeerShutdown() override;
  void P2SessionClosed(TCustomWSocket* sender, uint16_t error) override;
  // The direct session connects to the destination itself: its address is judged first.
  void ConnectP2() override;
  bool FindDestination();
  // Looks P2's address up once, for both families, and sets P2 to exactly the addresses
  // found, so that whatever judges the destination judges what is connected: a second
  // lookup of the same name may give another answer. With a SOCKS server that resolves
  // names itself and `must_judge` off, a name is left to it and `addresses` stays empty.
  // False: the name could not be resolved, and the browser has its complete answer.
  bool PinDestination(std::vector<TIpAddress>& addresses, bool must_judge);
  // P2's next connect goes to these judged addresses only, never to what a lookup of its
  // name might say by then.
  void PinTo(std::vector<TIpAddress> addresses);
  // Connects P2 to exactly the destination's addresses judged already, in their order, with
  // the same fallback from one to the next as a direct route; none judged (nothing needed
  // judging), as ConnectP2 does.
  void ConnectP2To(std::vector<TIpAddress> judged);
  // One of the addresses is this machine's and the port this listener's: a request for it
  // would come straight back here.
  bool NamesThisProxy(const std::vector<TIpAddress>& addresses) const;
  // The destination port is this listener's.
  bool NamesThisPort() const;
  // The last step of every connect to the destination: refused when it would come back here.
  void ConnectPinned(const std::vector<TIpAddress>& addresses);
  // Connects to the destination whose addresses were judged (none: a SOCKS server takes
  // the name). A session that keeps connections to web servers may take an idle one.
  virtual void ConnectJudged(const std::vector<TIpAddress>&) { TProxyClient::ConnectP2(); }
  // Whether the destination is asked to keep the connection after this request's answer;
  // otherwise every request has one of its own.
  virtual bool AsksDestinationToKeep() const { return false; }
  // Whether this browser may use the agent; a refused one has been answered. A connection
  // that this process opened itself is refused too: a request that came back is a loop.
  bool PassesGateway();
  // The whole answer a client the gateway rules refuse receives.
  virtual std::string GatewayPage(const std::string& refusal) { return GatewayRefusalPage(refusal); }
  // Answers with a 400 page that says why.
  void RefuseRequest(const std::string& reason);

  // The bytes of the browser's request, as the framing let them through (never what the
  // browser sent after its request). The direct session relays them; others route them.
  virtual void FramedBytes(char* data, int len) { TProxyClient::BrowserBytes(data, len); }
  // What the browser sent after its request (a pipelined next request): never sent on with
  // this one. Here it is dropped, and the browser sends it again on a new connection; the
  // agent's session keeps it for after this answer when the connection stays open.
  virtual void BytesAfterRequest(const char* data, int len);
  // The request framing, the answer's head filter and the gateway check start afresh for
  // the next request on the same connection.
  void RenewAnalysisForNextRequest();
  // The gateway check is made once per session; a session that checked (or that needs no
  // check) says so.
  bool GatewayChecked = false;

  TRequestFramer Framer{kMaxRequestHead};
  TResponseHeadFilter ResponseFilter;

 private:
  void RefuseFtp(const std::string& first_line, size_t ftp_pos);
  void HeadTimedOut();

  bool extra_bytes_logged_ = false;

 public:
  THttpProxy() { HeadPending = true; }
  void RequestHeadOverdue() override { HeadTimedOut(); }
};

}  // namespace mk
