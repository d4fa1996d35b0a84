#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/proxy_client.h"
#include "engine/session_list.h"
#include "net/ip_address.h"
#include "net/twsocket.h"

namespace mk {

class TProxyServer;

using TProxyClientConnectEvent = std::function<void(TProxyServer* sender, TProxyClient* client, uint16_t error)>;
// Makes the session object for an accepted connection; the session frees itself.
using TProxyClientClass = std::function<TProxyClient*()>;

// The engine's front door: a listening socket that gives every accepted connection a
// session of ClientClass on a thread of its own, and lists the sessions until their
// threads end. Runs on the app thread; a session takes itself off the list when it ends,
// on its own thread, without waiting for the app thread (TSessionList).
//
// The same port serves this machine's browser, the allowed LAN clients and, as a node,
// strangers. What strangers may hold is bounded, so that they can never take the
// descriptors and threads the user's own requests need: a share of connections for all of
// them, a few per address (per /64 in IPv6), and a short time for their head. A stranger over the bounds is
// closed at accept, before a thread is made for it.
class TProxyServer : public TWSocket {
 public:
  // Connections one stranger address may hold at once.
  static constexpr int kMaxConnectionsPerStranger = 64;
  // Connections all strangers together may hold at once, at most; fewer when the process
  // may open few descriptors (kDescriptorsPerStranger each, counted generously).
  static constexpr int kMaxStrangerConnections = 256;
  static constexpr int kDescriptorsPerStranger = 8;
  // How long a stranger may take to send its whole first request head.
  static constexpr int kStrangerHeadTimeoutMs = 10 * 1000;

  TProxyServer();
  ~TProxyServer() override;

  TConnection ConnectionType = connect2net;
  TProxyClientClass ClientClass;  // empty: plain TProxyClient
  int MaxClients = -1;            // -1: no limit
  TProxyClientConnectEvent OnClientConnect;
  // A session has ended: told on the app thread, after the session took itself off the list
  // and freed itself, so the pointer only names it. Set before Start.
  TProxyClientConnectEvent OnClientDisconnect;
  TProxyClientEvent OnP1Message;
  TProxyClientEvent OnP2Message;
  TProxyClientEvent OnVIPMessage;
  // Connections refused at accept, with the reason: at most one line a second, which counts
  // the refusals since the line before. Runs on the app thread.
  std::function<void(const std::string& line)> OnRefusal;
  std::string Destination_Addr = "1.1.1.1";
  std::string Destination_Port = "1";
  std::string Destination_Proto = "6";
  TSocksAuthentication ssocksAuthentication = socksNoAuthentication;
  std::string ssocksLevel;
  std::string ssocksPassword;
  std::string ssocksPort;
  std::string ssocksServer;
  std::string ssocksUserCode;
  // How long a browser may take to send its whole request head.
  int RequestHeadTimeoutMs = TProxyClient::kRequestHeadTimeoutMs;
  // How long a kept-alive browser connection may wait for its next request.
  int KeepAliveIdleMs = TProxyClient::kKeepAliveIdleMs;
  // How long a stranger may take for its head, or wait between requests (never longer than
  // the two above).
  int StrangerHeadTimeoutMs = kStrangerHeadTimeoutMs;

  // Listens once: true the first time it succeeds, false on failure and on every later call.
  bool Start();
  int ClientCount() const { return sessions_->Count(); }
  // Calls fn for every running session, under the list's lock: a session stays alive while
  // fn looks at it. fn must be short and must not wait for a session.
  void ForEachClient(const std::function<void(TProxyClient*)>& fn) const { sessions_->ForEach(fn); }
  // The sessions now, in order of acceptance. Each pointer is good only while its session
  // runs (a session frees itself when it ends).
  std::vector<TProxyClient*> Clients() const;
  int AcceptedCount() const { return accepted_; }
  // Sessions of strangers now, and strangers' connections closed at accept so far.
  int StrangerCount() const { return sessions_->StrangerCount(); }
  int RefusedStrangers() const { return refused_strangers_; }
  // Connections closed at accept because the process had no descriptor left for them.
  int RefusedForDescriptors() const { return refused_for_descriptors_; }
  // The share of connections all strangers together may hold in this process.
  static int StrangerShare();
  // What one stranger is for the per-stranger bound: its IPv4 address (unmapped), or the
  // /64 its IPv6 address belongs to.
  static TIpAddress StrangerKey(const TIpAddress& address);
  // The port actually listened on (useful when Port is "0").
  int BoundPort();

 protected:
  void TriggerSessionAvailable(int error) override;
  virtual void TriggerClientConnect(TProxyClient* client, int error);
  virtual void TriggerClientDisconnect(TProxyClient* client, int error);

 private:
  // A session that never runs: out of the list, its connection closed, freed.
  void DropClient(TProxyClient* client);
  void SetUpClient(TProxyClient* client, int handle, bool stranger);
  // A connection from a peer the gateway does not serve as a browser; `address` receives
  // what the peer is counted as (StrangerKey).
  bool FromStranger(int handle, TIpAddress& address) const;
  // A browser that never finishes its request head would hold a thread and two
  // descriptors for ever: such sessions are told once their time is up.
  void WatchRequestHeads();
  Reactor::TimerId head_watch_ = 0;
  // Out of descriptors, the waiting connections cannot even be accepted: left in the queue
  // they would hang until their clients give up, and the listener would be told of them
  // again and again. The descriptor held in reserve is given up for a moment to take a few
  // of them and close them at once.
  void RefuseWaitingConnections();
  void TakeSpareDescriptor();
  // Counts a refusal and tells of it, at most once a second.
  void Refused(const char* reason);
  void TellRefusals();
  static constexpr int64_t kRefusalLineMs = 1000;
  Reactor::TimerId refusal_timer_ = 0;
  int spare_fd_ = -1;
  int refused_for_descriptors_ = 0;
  int refusals_untold_ = 0;
  int64_t refusal_told_at_ = 0;
  std::string refusal_reason_;

  bool started_ = false;
  int accepted_ = 0;
  // Shared with the sessions, which outlive the listener when it goes first.
  std::shared_ptr<TSessionList> sessions_ = std::make_shared<TSessionList>();
  // What a session's end posts to: gone with the listener, so a late end tells nobody.
  std::shared_ptr<TProxyServer*> self_ = std::make_shared<TProxyServer*>(this);
  int refused_strangers_ = 0;
};

}  // namespace mk
