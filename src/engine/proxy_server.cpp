#include "engine/proxy_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "common/rule_lists.h"
#include "common/settings.h"
#include "common/tick.h"
#include "engine/gateway_check.h"
#include "engine/upstream_pool.h"
#include "net/app_thread.h"

namespace mk {

TProxyServer::TProxyServer() {
  SetAddr("0.0.0.0");
  // A browser opens many connections at once; a short accept queue would make it wait.
  ListenBacklog = 511;
  // The back-off after running out of descriptors needs a timer then: made now.
  OwnerReactor().PrepareTimers();
  TakeSpareDescriptor();
}

TProxyServer::~TProxyServer() {
  if (head_watch_) OwnerReactor().CancelTimer(head_watch_);
  if (refusal_timer_) OwnerReactor().CancelTimer(refusal_timer_);
  if (spare_fd_ >= 0) ::close(spare_fd_);
  OnClientConnect = nullptr;
  OnClientDisconnect = nullptr;
  OnP1Message = nullptr;
  OnP2Message = nullptr;
  OnVIPMessage = nullptr;
  // Sessions end on their own threads; nobody waits for them here. Each ends to the list,
  // which it shares, and finds itself no more on it.
  sessions_->Clear([](TProxyClient* client) { client->Release(); });
}

bool TProxyServer::Start() {
  if (started_) return false;
  // All addresses means both families: one dual-stack socket, unless the system has no
  // IPv6, where the IPv4 wildcard serves as before.
  const bool all_addresses = Addr() == "0.0.0.0";
  if (all_addresses) SetAddr("::");
  try {
    Listen();
  } catch (const std::exception&) {
    if (!all_addresses || State() != wsClosed) return false;
  }
  if (all_addresses && State() != wsListening) {
    const int error = LastError();
    SetAddr("0.0.0.0");
    if (error != WSAEAFNOSUPPORT && error != WSAEADDRNOTAVAIL) return false;
    try {
      Listen();
    } catch (const std::exception&) {
      return false;
    }
  }
  if (State() != wsListening) return false;
  started_ = true;
  // Checked a few times per limit, at least once a second. The idle node links that
  // sessions park have no loop of their own: the same watch ends those past their limit.
  int64_t interval = std::clamp<int64_t>(std::min(RequestHeadTimeoutMs, KeepAliveIdleMs) / 4, 50, 1000);
  head_watch_ = OwnerReactor().RunEvery(interval, [this] {
    WatchRequestHeads();
    TUpstreamPool::Shared().DropExpired();
  });
  return true;
}

std::vector<TProxyClient*> TProxyServer::Clients() const {
  std::vector<TProxyClient*> clients;
  sessions_->ForEach([&](TProxyClient* client) { clients.push_back(client); });
  return clients;
}

int TProxyServer::BoundPort() {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (HSocket() < 0 || getsockname(HSocket(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(sa).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(sa).sin_port);
}

void TProxyServer::TriggerClientConnect(TProxyClient* client, int error) {
  if (OnClientConnect) OnClientConnect(this, client, static_cast<uint16_t>(error));
}

void TProxyServer::TriggerClientDisconnect(TProxyClient* client, int error) {
  if (OnClientDisconnect) OnClientDisconnect(this, client, static_cast<uint16_t>(error));
}

void TProxyServer::TriggerSessionAvailable(int error) {
  TWSocket::TriggerSessionAvailable(error);
  if (error != 0) return;
  // Accepted first: a connection that vanished before we took it makes no session.
  int handle = AcceptOrBackOff();
  if (handle < 0) {
    if (LastError() == WSAEMFILE) RefuseWaitingConnections();
    return;
  }
  TIpAddress stranger_address;
  const bool stranger = FromStranger(handle, stranger_address);
  if (stranger && !sessions_->StrangerHasRoom(stranger_address, StrangerShare(), kMaxConnectionsPerStranger)) {
    // Refused here, before any thread or session is made for it: what strangers hold
    // stays bounded however many connections they open.
    ::close(handle);
    ++refused_strangers_;
    Refused("the strangers' share of connections is full");
    return;
  }
  ++accepted_;
  TProxyClient* client = nullptr;
  try {
    client = ClientClass ? ClientClass() : new TProxyClient();
    client->HSocket = handle;
    if (stranger) {
      sessions_->AddStranger(client, stranger_address);
    } else {
      sessions_->Add(client);
    }
    SetUpClient(client, handle, stranger);
    TriggerClientConnect(client, error);
  } catch (const std::exception& e) {
    // One connection failed to become a session; the listener serves the next one.
    if (OnVIPMessage) OnVIPMessage(client, (std::string("Listener dropped a connection: ") + e.what()).c_str());
    if (client) {
      DropClient(client);
    } else {
      ::close(handle);
    }
    return;
  }
  if (MaxClients > -1 && MaxClients < ClientCount()) {
    // Refused: it never runs, leaves the list, and its connection is closed here since its
    // own thread will never adopt it.
    DropClient(client);
    return;
  }
  // Numbered here, in the order of acceptance, before its thread runs.
  client->ClientNumber = TProxyClient::NextClientNumber();
  try {
    client->Start();
  } catch (const std::exception&) {
    // No thread to be had: the connection is closed and the listener goes on.
    DropClient(client);
    Refused("no thread to be had for a session");
    BackOffListening();
  }
}

void TProxyServer::TakeSpareDescriptor() {
  if (spare_fd_ < 0) spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void TProxyServer::RefuseWaitingConnections() {
  // Accepting is paused already (AcceptOrBackOff); what waits now is refused in one go,
  // a bounded batch, so that a long queue neither hangs nor holds the loop.
  constexpr int kBatch = 64;
  TakeSpareDescriptor();
  if (spare_fd_ < 0) {
    Refused("out of descriptors, none held in reserve");
    return;
  }
  ::close(spare_fd_);
  spare_fd_ = -1;
  for (int i = 0; i < kBatch; ++i) {
    const int handle = accept4(HSocket(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (handle < 0) break;
    ::close(handle);
    ++refused_for_descriptors_;
    Refused("out of descriptors (Too many open files)");
  }
  // A session may have taken the slot meanwhile: then the next refusal takes it back.
  TakeSpareDescriptor();
}

void TProxyServer::Refused(const char* reason) {
  ++refusals_untold_;
  refusal_reason_ = reason;
  const int64_t since = GetTickCount() - refusal_told_at_;
  if (refusal_told_at_ == 0 || since >= kRefusalLineMs) {
    TellRefusals();
  } else if (!refusal_timer_) {
    // The rest of a flood is told when its second is over, also when nothing follows
    // (without a timer to be had, with the next refusal).
    try {
      refusal_timer_ = OwnerReactor().RunAfter(kRefusalLineMs - since, [this] {
        refusal_timer_ = 0;
        TellRefusals();
      });
    } catch (const std::exception&) {
      refusal_timer_ = 0;
    }
  }
}

void TProxyServer::TellRefusals() {
  if (refusals_untold_ == 0) return;
  if (OnRefusal)
    OnRefusal("Listener refused " + std::to_string(refusals_untold_) + " connection(s): " + refusal_reason_);
  refusals_untold_ = 0;
  refusal_told_at_ = GetTickCount();
}

bool TProxyServer::FromStranger(int handle, TIpAddress& address) const {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  // A peer without an address is served by no rule: its session ends at once anyway.
  if (getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  auto known = TIpAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&peer), len);
  if (!known) return false;
  // An IPv4 peer of a dual-stack listener is its IPv4 address, for the rules as for the count.
  const TIpAddress peer_address = known->Unmapped();
  address = StrangerKey(peer_address);
  // The gateway's own rule: this machine and the allowed LAN clients are the users of this
  // agent; everyone else reaches it only as a node.
  return IsStrangerAddress(peer_address.Text(), SettingsSnapshot().Get()->userules, *PublishedAllowedClients().Get());
}

TIpAddress TProxyServer::StrangerKey(const TIpAddress& given) {
  const TIpAddress address = given.Unmapped();
  if (!address.IsV6()) return address;
  // One IPv6 host holds a whole /64 as a rule and may use any address in it: the /64 is
  // what one stranger is, as an IPv4 address is.
  in6_addr prefix = address.V6();
  std::fill(prefix.s6_addr + 8, prefix.s6_addr + 16, 0);
  return TIpAddress(prefix);
}

int TProxyServer::StrangerShare() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxStrangerConnections;
  // Strangers get at most half of what the descriptors allow; the rest is the user's.
  auto by_descriptors = static_cast<int64_t>(limit.rlim_cur) / (2 * kDescriptorsPerStranger);
  return static_cast<int>(std::clamp<int64_t>(by_descriptors, 1, kMaxStrangerConnections));
}

void TProxyServer::SetUpClient(TProxyClient* client, int handle, bool stranger) {
  client->HSocket = handle;
  // Told on the session's own thread (TProxyClient::DoTerminate): the list has its own
  // lock. Only an owner that asked to hear of ends costs the app thread a posted call.
  client->OnTerminate = [sessions = sessions_, self = std::weak_ptr<TProxyServer*>(self_),
                         tell = static_cast<bool>(OnClientDisconnect)](TThread* t) {
    auto* ended = static_cast<TProxyClient*>(t);
    if (!sessions->Remove(ended) || !tell) return;
    PostToAppThread([self, ended] {
      if (auto listener = self.lock()) (*listener)->TriggerClientDisconnect(ended, 0);
    });
  };
  client->OnP1Message = OnP1Message;
  client->OnP2Message = OnP2Message;
  client->OnVIPMessage = OnVIPMessage;
  client->DestAddr = Destination_Addr;
  client->DestPort = Destination_Port;
  client->DestProto = Destination_Proto;
  client->ConnectionType = ConnectionType;
  client->ssocksAuthentication = ssocksAuthentication;
  client->ssocksLevel = ssocksLevel;
  client->ssocksPassword = ssocksPassword;
  client->ssocksPort = ssocksPort;
  client->ssocksServer = ssocksServer;
  client->ssocksUserCode = ssocksUserCode;
  client->ListenerPort = BoundPort();
  // A stranger's head has a shorter time: connections held open with half a head are how
  // strangers would otherwise keep what the user needs.
  client->RequestHeadTimeoutMs =
      stranger ? std::min(RequestHeadTimeoutMs, StrangerHeadTimeoutMs) : RequestHeadTimeoutMs;
  client->KeepAliveIdleMs = stranger ? std::min(KeepAliveIdleMs, StrangerHeadTimeoutMs) : KeepAliveIdleMs;
  client->AcceptedAt = GetTickCount();
}

void TProxyServer::WatchRequestHeads() {
  const int64_t now = GetTickCount();
  sessions_->ForEach([now](TProxyClient* client) {
    const int64_t idle_since = client->IdleSince.load();
    if (idle_since >= 0 && client->IdleOverdueNoticedFor != idle_since && now - idle_since >= client->KeepAliveIdleMs) {
      // Checked again on the session's thread, where the next request may just have come.
      if (client->PostToSession([client] { client->KeepAliveIdleOverdue(); }))
        client->IdleOverdueNoticedFor = idle_since;
    }
    if (!client->HeadPending) return;
    const int64_t later = client->HeadWaitSince.load();
    const int64_t since = later >= 0 ? later : client->AcceptedAt;
    if (client->HeadOverdueNoticedFor == since || now - since < client->RequestHeadTimeoutMs) return;
    // Checked again on the session's thread, where the head may just have arrived.
    if (client->PostToSession([client] { client->RequestHeadOverdue(); })) client->HeadOverdueNoticedFor = since;
  });
}

void TProxyServer::DropClient(TProxyClient* client) {
  sessions_->Remove(client);
  ::close(client->HSocket);
  client->HSocket = -1;
  delete client;
}

}  // namespace mk
