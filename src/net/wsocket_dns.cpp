// Asynchronous name lookup: the lookup runs on a short-lived thread of its own and its
// result is posted back to the socket's reactor, so completion runs on the socket's thread.
#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "net/wsocket.h"

namespace mk {

void TCustomWSocket::CancelDnsLookup() {
  if (!dns_pending_) return;
  dns_pending_ = false;
  ++dns_lookup_id_;  // a result that still arrives is recognised as stale and dropped
}

// An empty name goes through RaiseException first, so DnsLookupDone with WSAEINVAL is raised only
// when OnError took the failure instead of an exception being thrown.
void TCustomWSocket::DnsLookup(const std::string& host_name) {
  if (host_name.empty()) {
    last_error_ = WSAEINVAL;
    RaiseException("DNS lookup: invalid host name.");
    TriggerDNSLookupDone(WSAEINVAL);
    return;
  }
  CancelDnsLookup();
  dns_result_.clear();
  dns_result_list_.clear();
  // An address is its own answer (an IPv6 one written with or without brackets).
  if (WSocketIsDottedIP(host_name) || host_name.find(':') != std::string::npos) {
    if (auto address = TIpAddress::Parse(host_name)) {
      dns_result_ = address->Text();
      dns_result_list_.push_back(dns_result_);
      TriggerDNSLookupDone(0);
      return;
    }
  }
  StartAsyncLookup(host_name, false);
}

void TCustomWSocket::ReverseDnsLookup(const std::string& address) {
  if (address.empty() || address.size() >= 257) {
    last_error_ = WSAEINVAL;
    RaiseException("ReverseDnsLookup: Invalid host name.");
    TriggerDNSLookupDone(WSAEINVAL);
    return;
  }
  CancelDnsLookup();
  dns_result_.clear();
  dns_result_list_.clear();
  StartAsyncLookup(address, true);
}

void TCustomWSocket::StartAsyncLookup(const std::string& name, bool reverse) {
  // A fresh id for each lookup lets DeliverLookup tell this request's answer from the answer of
  // any earlier one still running.
  uint64_t id = ++dns_lookup_id_;
  dns_pending_ = true;
  std::weak_ptr<char> alive = life_;
  std::shared_ptr<Mailbox> mailbox = reactor_->GetMailbox();
  // The worker thread uses only its own copies; `this` is touched only in the posted callback, on
  // the socket's thread, after `alive` shows the object still exists.
  auto lookup = [this, alive, mailbox, id, name, reverse] {
    std::vector<std::string> results;
    int error = 0;
    if (reverse) {
      std::optional<TIpAddress> address = TIpAddress::Parse(name);
      if (!address) {
        error = WSAEINVAL;
      } else {
        socklen_t length = 0;
        sockaddr_storage sa = address->ToSockaddr(0, length);
        char host[NI_MAXHOST] = {};
        int rc = getnameinfo(reinterpret_cast<sockaddr*>(&sa), length, host, sizeof host, nullptr, 0, NI_NAMEREQD);
        if (rc != 0) {
          error = WSocketErrorFromGai(rc, errno);
        } else {
          results.emplace_back(host);
        }
      }
    } else {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      // With SOCK_STREAM each address is listed once rather than once per socket type; repeats
      // from other entries are removed below by their text.
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* list = nullptr;
      int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
      if (rc != 0) {
        error = WSocketErrorFromGai(rc, errno);
      } else {
        for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
          auto address = TIpAddress::FromSockaddr(ai->ai_addr, ai->ai_addrlen);
          if (!address) continue;
          std::string text = address->Text();
          if (std::find(results.begin(), results.end(), text) == results.end()) results.push_back(std::move(text));
        }
        freeaddrinfo(list);
        // A lookup that succeeds but yields no usable IPv4 or IPv6 address is reported as host not
        // found.
        if (results.empty()) error = WSAHOST_NOT_FOUND;
      }
    }
    // Delivered on the socket's own thread; dropped if the socket or its reactor is gone.
    mailbox->Post([this, alive, id, error, results = std::move(results)]() mutable {
      if (alive.expired()) return;
      DeliverLookup(id, error, std::move(results));
    });
  };
  try {
    std::thread(std::move(lookup)).detach();
  } catch (const std::system_error& e) {
    dns_pending_ = false;
    last_error_ = WSocketErrorFromErrno(e.code().value());
    RaiseException(name + ": can't start DNS lookup, error #" + std::to_string(last_error_));
  }
}

void TCustomWSocket::DeliverLookup(uint64_t id, int error, std::vector<std::string> results) {
  // Results are dropped when a newer lookup replaced this one or CancelDnsLookup ran, even if the
  // cancel left the id equal.
  if (id != dns_lookup_id_ || !dns_pending_) return;
  dns_pending_ = false;
  if (error == 0) {
    dns_result_list_ = std::move(results);
    dns_result_ = dns_result_list_.empty() ? std::string() : dns_result_list_.front();
  }
  // Guarded sends an exception thrown by the handler to OnBgException instead of into the reactor.
  Guarded([&] { TriggerDNSLookupDone(error); });
}

}  // namespace mk
