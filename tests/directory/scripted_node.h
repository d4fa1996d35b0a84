// A stand-in for a node on 127.0.0.1 (or ::1): takes connections on a port the OS picked, keeps
// what each one sent up to its first line end, and answers with a fixed text (or stays
// silent). Runs on a thread of its own until destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mk::directory::test {

class ScriptedNode {
 public:
  // `reply` is sent once the first line is in, then the connection is closed; with
  // `silent` nothing is sent and the connection is held until the node is destroyed.
  explicit ScriptedNode(std::string reply, bool silent = false, bool ipv6 = false)
      : reply_(std::move(reply)), silent_(silent) {
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (ipv6) {
      auto& sa = reinterpret_cast<sockaddr_in6&>(ss);
      sa.sin6_family = AF_INET6;
      sa.sin6_addr = in6addr_loopback;
    } else {
      auto& sa = reinterpret_cast<sockaddr_in&>(ss);
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    auto* sa = reinterpret_cast<sockaddr*>(&ss);
    if (bind(fd_, sa, len) == 0 && listen(fd_, 16) == 0 && getsockname(fd_, sa, &len) == 0)
      port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(ss).sin6_port : reinterpret_cast<sockaddr_in&>(ss).sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedNode() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) close(fd);
    close(fd_);
  }
  ScriptedNode(const ScriptedNode&) = delete;
  ScriptedNode& operator=(const ScriptedNode&) = delete;

  int Port() const { return port_; }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10) != 1) continue;
      int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string got;
      char buf[256];
      while (got.find('\n') == std::string::npos && got.size() < 1024) {
        pollfd c{conn, POLLIN, 0};
        if (poll(&c, 1, 1000) != 1) break;
        ssize_t n = recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(got);
      }
      if (silent_) {
        held_.push_back(conn);
        continue;
      }
      send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      close(conn);
    }
  }

  const std::string reply_;
  const bool silent_;
  int fd_ = -1;
  int port_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
};

}  // namespace mk::directory::test
