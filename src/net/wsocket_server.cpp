#include "net/wsocket_server.h"

#include <unistd.h>

#include <algorithm>

namespace mk {

// ---------------------------------------------------------------- client

void TWSocketClient::StartConnection() {
  if (!Banner.empty()) SendStr(Banner + "\r\n");
}

void TWSocketClient::Dup(int handle) {
  TWSocket::Dup(handle);
  peer_addr_ = TWSocket::GetPeerAddr();
  peer_port_ = TWSocket::GetPeerPort();
}

void TWSocketClient::TriggerSessionClosed(int error) {
  if (!closed_notice_posted_) {
    closed_notice_posted_ = true;
    if (Server != nullptr) Server->PostClientClosedNotice(this);
  }
  TWSocket::TriggerSessionClosed(error);
}

// ---------------------------------------------------------------- server

TCustomWSocketServer::TCustomWSocketServer() = default;

TCustomWSocketServer::~TCustomWSocketServer() {
  while (!clients_.empty()) clients_.pop_back();  // last to first
}

TWSocketClient* TCustomWSocketServer::GetClient(int index) const {
  if (index < 0 || index >= ClientCount()) return nullptr;
  return clients_[static_cast<size_t>(index)].get();
}

bool TCustomWSocketServer::IsClient(const TWSocketClient* client) const {
  return std::any_of(clients_.begin(), clients_.end(), [client](const auto& c) { return c.get() == client; });
}

void TCustomWSocketServer::TriggerClientCreate(TWSocketClient* client) {
  if (OnClientCreate) OnClientCreate(this, client);
}
void TCustomWSocketServer::TriggerClientConnect(TWSocketClient* client, int error) {
  if (OnClientConnect) OnClientConnect(this, client, static_cast<uint16_t>(error));
}
void TCustomWSocketServer::TriggerClientDisconnect(TWSocketClient* client, int error) {
  if (OnClientDisconnect) OnClientDisconnect(this, client, static_cast<uint16_t>(error));
}

void TCustomWSocketServer::TriggerSessionAvailable(int error) {
  TWSocket::TriggerSessionAvailable(error);
  if (error != 0) return;
  int handle = AcceptOrBackOff();
  // A connection that vanished before it could be taken makes no client.
  if (handle < 0) return;
  ++client_num_;
  TWSocketClient* client = nullptr;
  bool handed_over = false;
  try {
    SetUpClient(handle, client, handed_over);
  } catch (...) {
    // Only this connection is lost: it is dropped and the server goes on listening (the
    // exception is reported as a background exception, which leaves a listening socket open).
    DropClient(client, handle, handed_over);
    throw;
  }
}

void TCustomWSocketServer::SetUpClient(int handle, TWSocketClient*& client, bool& handed_over) {
  std::unique_ptr<TWSocketClient> owned = ClientClass ? ClientClass() : std::make_unique<TWSocketClient>();
  client = owned.get();
  clients_.push_back(std::move(owned));
  TriggerClientCreate(client);
  if (!IsClient(client)) {
    ::close(handle);
    handed_over = true;
    return;
  }
  client->Name = Name + "Client" + std::to_string(client_num_);
  client->Banner = Banner;
  client->Server = this;
  try {
    client->Dup(handle);
  } catch (...) {
    handed_over = client->HSocket() == handle;
    throw;
  }
  handed_over = true;
  TriggerClientConnect(client, 0);
  if (!IsClient(client) || client->State() != wsConnected) return;
  if (MaxClients > 0 && MaxClients < ClientCount()) {
    client->Banner = BannerToBusy;
    client->StartConnection();
    client->Close();  // the close notice frees it
    return;
  }
  client->StartConnection();
}

void TCustomWSocketServer::DropClient(TWSocketClient* client, int handle, bool handed_over) {
  if (!handed_over) ::close(handle);
  if (client == nullptr || !IsClient(client)) return;
  try {
    client->Abort();  // a connected client reports its end, which posts its close notice
  } catch (...) {
    // Its own handlers failing as well changes nothing: it goes all the same.
  }
  // Freed on a later turn like every closed client, connected or not.
  if (IsClient(client) && !client->closed_notice_posted_) {
    client->closed_notice_posted_ = true;
    PostClientClosedNotice(client);
  }
}

void TCustomWSocketServer::PostClientClosedNotice(TWSocketClient* client) {
  PostSelf([this, client] { ClientClosed(client); });
}

void TCustomWSocketServer::ClientClosed(TWSocketClient* client) {
  if (!IsClient(client)) return;
  Guarded([&] { TriggerClientDisconnect(client, 0); });
  auto it = std::find_if(clients_.begin(), clients_.end(), [client](const auto& c) { return c.get() == client; });
  if (it != clients_.end()) clients_.erase(it);
}

}  // namespace mk
