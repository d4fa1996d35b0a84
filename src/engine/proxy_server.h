#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/proxy_client.h"
#include "net/twsocket.h"

namespace mk {

class TProxyServer;

using TProxyClientConnectEvent = std::function<void(TProxyServer* sender, TProxyClient* client, uint16_t error)>;
// Makes the session object for an accepted connection; the session frees itself.
using TProxyClientClass = std::function<TProxyClient*()>;

// The engine's front door: a listening socket that gives every accepted connection a
// session of ClientClass on a thread of its own, and lists the sessions until their
// threads end. Runs on the app thread; the list needs no lock.
class TProxyServer : public TWSocket {
 public:
  TProxyServer();
  ~TProxyServer() override;

  TConnection ConnectionType = connect2net;
  TProxyClientClass ClientClass;  // empty: plain TProxyClient
  int MaxClients = -1;            // -1: no limit
  TProxyClientConnectEvent OnClientConnect;
  TProxyClientConnectEvent OnClientDisconnect;
  TProxyClientEvent OnP1Message;
  TProxyClientEvent OnP2Message;
  TProxyClientEvent OnVIPMessage;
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

  // Listens once: true the first time it succeeds, false on failure and on every later call.
  bool Start();
  int ClientCount() const { return static_cast<int>(clients_.size()); }
  TProxyClient* Client(int index) const;
  int AcceptedCount() const { return accepted_; }
  // The port actually listened on (useful when Port is "0").
  int BoundPort();

 protected:
  void TriggerSessionAvailable(int error) override;
  virtual void TriggerClientConnect(TProxyClient* client, int error);
  virtual void TriggerClientDisconnect(TProxyClient* client, int error);

 private:
  void ClientTerminated(TProxyClient* client);
  // A session that never runs: out of the list, its connection closed, freed.
  void DropClient(TProxyClient* client);
  void SetUpClient(TProxyClient* client, int handle);
  // A browser that never finishes its request head would hold a thread and two
  // descriptors for ever: such sessions are told once their time is up.
  void WatchRequestHeads();
  Reactor::TimerId head_watch_ = 0;

  bool started_ = false;
  int accepted_ = 0;
  std::vector<TProxyClient*> clients_;  // not owned: each session frees itself
};

}  // namespace mk
