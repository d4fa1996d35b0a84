// A SOCKS 4, 4A and 5 server on 127.0.0.1 for tests that must see what a client asks for:
// it records each request (a name or an address, the port, the user) and then relays the
// connection to one fixed port on loopback, whatever the client named. A name that only
// this server "knows" can so be reached although no resolver on the machine knows it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mk::test {

struct SocksRequest {
  int version = 0;       // 4 or 5
  bool by_name = false;  // SOCKS 5 address type 3, or the SOCKS 4A form
  std::string host;      // the name, or the address in dotted form
  int port = 0;
  std::string user;      // SOCKS 4 user id, or the SOCKS 5 user name
};

class FakeSocksServer {
 public:
  explicit FakeSocksServer(int target_port) : target_port_(target_port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = Loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd_, 64);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeSocksServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  FakeSocksServer(const FakeSocksServer&) = delete;
  FakeSocksServer& operator=(const FakeSocksServer&) = delete;

  int Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }
  std::vector<SocksRequest> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return sa;
  }

  bool Readable(int fd) {
    for (int waited = 0; !stop_ && waited < 5000; waited += 20) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) == 1) return true;
    }
    return false;
  }
  bool ReadExact(int fd, size_t n, std::string& out) {
    out.clear();
    while (out.size() < n) {
      if (!Readable(fd)) return false;
      char buf[512];
      ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) return false;
      out.append(buf, static_cast<size_t>(got));
    }
    return true;
  }
  bool ReadToZero(int fd, std::string& out) {
    out.clear();
    std::string c;
    while (ReadExact(fd, 1, c)) {
      if (c[0] == '\0') return true;
      out += c;
    }
    return false;
  }
  static void SendAll(int fd, const std::string& bytes) { send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  // The negotiation; true when the client was granted its connection.
  bool Negotiate(int c, SocksRequest& r) {
    std::string b;
    if (!ReadExact(c, 1, b)) return false;
    r.version = static_cast<unsigned char>(b[0]);
    if (r.version == 4) {
      std::string head;
      if (!ReadExact(c, 7, head)) return false;  // command, port, address
      r.port = (static_cast<unsigned char>(head[1]) << 8) | static_cast<unsigned char>(head[2]);
      in_addr a{};
      std::memcpy(&a, head.data() + 3, 4);
      if (!ReadToZero(c, r.user)) return false;
      const uint32_t host = ntohl(a.s_addr);
      r.by_name = host != 0 && host < 256;  // 0.0.0.x: a name follows
      if (r.by_name) {
        if (!ReadToZero(c, r.host)) return false;
      } else {
        r.host = inet_ntoa(a);
      }
      SendAll(c, std::string("\x00\x5a\x00\x00\x00\x00\x00\x00", 8));
      return true;
    }
    if (r.version != 5 || !ReadExact(c, 1, b)) return false;
    std::string methods;
    if (!ReadExact(c, static_cast<unsigned char>(b[0]), methods)) return false;
    const bool password = methods.find('\x02') != std::string::npos;
    SendAll(c, std::string("\x05", 1) + (password ? '\x02' : '\x00'));
    if (password) {
      std::string len, pass;
      if (!ReadExact(c, 2, len) || !ReadExact(c, static_cast<unsigned char>(len[1]), r.user)) return false;
      if (!ReadExact(c, 1, len) || !ReadExact(c, static_cast<unsigned char>(len[0]), pass)) return false;
      SendAll(c, std::string("\x01\x00", 2));
    }
    std::string head;
    if (!ReadExact(c, 4, head)) return false;
    if (head[3] == '\x03') {
      if (!ReadExact(c, 1, b) || !ReadExact(c, static_cast<unsigned char>(b[0]), r.host)) return false;
      r.by_name = true;
    } else if (head[3] == '\x01') {
      std::string raw;
      if (!ReadExact(c, 4, raw)) return false;
      in_addr a{};
      std::memcpy(&a, raw.data(), 4);
      r.host = inet_ntoa(a);
    } else {
      return false;
    }
    std::string port;
    if (!ReadExact(c, 2, port)) return false;
    r.port = (static_cast<unsigned char>(port[0]) << 8) | static_cast<unsigned char>(port[1]);
    SendAll(c, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10));
    return true;
  }

  // Both directions until the target has closed (a client's end is passed on).
  void Relay(int c) {
    int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = Loopback(target_port_);
    if (connect(t, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(t);
      return;
    }
    bool client_open = true;
    for (int idle = 0; !stop_ && idle < 5000;) {
      pollfd p[2] = {{t, POLLIN, 0}, {c, static_cast<short>(client_open ? POLLIN : 0), 0}};
      if (poll(p, 2, 20) <= 0) {
        idle += 20;
        continue;
      }
      idle = 0;
      char buf[4096];
      if (p[1].revents != 0) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n > 0) {
          send(t, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        } else {
          client_open = false;
          shutdown(t, SHUT_WR);
        }
      }
      if (p[0].revents != 0) {
        ssize_t n = recv(t, buf, sizeof buf, 0);
        if (n <= 0) break;
        send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
    }
    close(t);
  }

  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      SocksRequest r;
      const bool granted = Negotiate(c, r);
      {
        std::lock_guard lock(mutex_);
        if (r.version != 0) requests_.push_back(r);
      }
      if (granted) Relay(c);
      close(c);
    }
  }

  const int target_port_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<SocksRequest> requests_;
  std::thread thread_;
};

}  // namespace mk::test
