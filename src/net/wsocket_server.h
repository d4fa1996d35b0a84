#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/twsocket.h"

namespace mk {

class TCustomWSocketServer;
class TWSocketClient;

using TWSocketClientCreateEvent = std::function<void(TCustomWSocketServer* sender, TWSocketClient* client)>;
using TWSocketClientConnectEvent =
    std::function<void(TCustomWSocketServer* sender, TWSocketClient* client, uint16_t error)>;
// Makes the client object for each accepted connection (a subclass of TWSocketClient).
using TWSocketClientClass = std::function<std::unique_ptr<TWSocketClient>()>;

// One accepted connection of a socket server.
class TWSocketClient : public TWSocket {
 public:
  std::string Banner;
  TCustomWSocketServer* Server = nullptr;

  // Greets the peer with the banner line, if there is one.
  virtual void StartConnection();
  void Dup(int handle) override;
  // The peer as captured when the connection was taken over; still readable after close.
  std::string GetPeerAddr() override { return peer_addr_; }
  std::string GetPeerPort() override { return peer_port_; }

 protected:
  void TriggerSessionClosed(int error) override;

 private:
  friend class TCustomWSocketServer;

  std::string peer_addr_;
  std::string peer_port_;
  bool closed_notice_posted_ = false;
};

// A listening socket that turns every accepted connection into a client object, greets
// it, refuses politely above MaxClients, and frees each client on a loop turn after its
// connection closed -- never inside the client's own handlers.
class TCustomWSocketServer : public TWSocket {
 public:
  TCustomWSocketServer();
  ~TCustomWSocketServer() override;

  std::string Banner = "Welcome to TcpSrv";
  std::string BannerToBusy = "Sorry, too many clients";
  TWSocketClientClass ClientClass;  // empty: plain TWSocketClient
  int MaxClients = 0;               // 0: no limit
  TWSocketClientCreateEvent OnClientCreate;
  TWSocketClientConnectEvent OnClientConnect;
  TWSocketClientConnectEvent OnClientDisconnect;

  int ClientCount() const { return static_cast<int>(clients_.size()); }
  TWSocketClient* GetClient(int index) const;
  int ClientNum() const { return client_num_; }
  bool IsClient(const TWSocketClient* client) const;

 protected:
  void TriggerSessionAvailable(int error) override;
  virtual void TriggerClientCreate(TWSocketClient* client);
  virtual void TriggerClientConnect(TWSocketClient* client, int error);
  virtual void TriggerClientDisconnect(TWSocketClient* client, int error);

 private:
  friend class TWSocketClient;
  // Creates, greets and hands the accepted connection to a client; `handed_over` tells
  // whether the client took the handle.
  void SetUpClient(int handle, TWSocketClient*& client, bool& handed_over);
  // A client whose setting up failed: its connection is dropped and it is freed later.
  void DropClient(TWSocketClient* client, int handle, bool handed_over);
  void PostClientClosedNotice(TWSocketClient* client);
  void ClientClosed(TWSocketClient* client);

  std::vector<std::unique_ptr<TWSocketClient>> clients_;
  int client_num_ = 0;
};

class TWSocketServer : public TCustomWSocketServer {};

}  // namespace mk
