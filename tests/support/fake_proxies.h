// Scripted HTTP proxies on 127.0.0.1 for the checker's tests: each listening port plays
// one behaviour that real proxies show (or that no real proxy shows on demand). A CONNECT
// is tunnelled only by kTunnel; kFakeTunnel says yes and closes, the other forwarding
// behaviours answer 405 as proxies that carry plain HTTP only do. They run
// on threads of their own with plain blocking-with-deadline sockets, independent of the
// socket layer under test.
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

#include "support/test_support.h"

namespace mk::test {

enum class ProxyBehaviour {
  kForward,          // forwards the request as it came
  kAddForwardedFor,  // adds "X-Forwarded-For: <the user's address>"
  kViaOnly,          // adds "Via: 1.1 fake", nothing about the user
  kDropReferer,      // forwards without the Referer line
  kStall,            // forwards all but the empty line that ends the head, until released
  kBlackHole,        // reads the request and never answers
  kBlockPage,        // answers with its own "Access denied" page
  kTunnel,           // forwards as it came, and tunnels a CONNECT
  kFakeTunnel,       // forwards as it came; to a CONNECT: "200", then it closes
  kTunnelTo443Only,  // forwards as it came; a CONNECT to any port but 443 gets "403"
  // What proxies do to the Referer and the URL on the way (the anonymity verdict must
  // not depend on it):
  kDropRefererAddForwardedFor,  // drops the Referer, adds "X-Forwarded-For: <user>"
  kRefererNamesUser,            // replaces the Referer by "http://<user>/"
  kDropRefererAndQuery,         // drops the Referer and the URL's query: nothing ties it
  kDropQueryAddForwardedFor,    // drops the URL's query, keeps the Referer, adds X-Forwarded-For
  kHalfHead,                    // forwards the request line and the Referer, then ends its sending
  kLingerUpstream,              // forwards all but the head's end, hangs up on the client at
                                // once and keeps its connection to the server open
};

class FakeProxies {
 public:
  explicit FakeProxies(const std::vector<ProxyBehaviour>& behaviours) {
    for (ProxyBehaviour b : behaviours) {
      auto listener = std::make_unique<PlainListener>();
      ports_.push_back(listener->Port());
      listeners_.push_back({std::move(listener), b});
    }
    if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~FakeProxies() {
    stop_ = true;
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    acceptor_.join();
    std::vector<std::thread> handlers;
    {
      std::lock_guard lock(mutex_);
      handlers.swap(handlers_);
    }
    for (std::thread& t : handlers) t.join();
    for (int fd : wake_)
      if (fd >= 0) close(fd);
  }
  FakeProxies(const FakeProxies&) = delete;
  FakeProxies& operator=(const FakeProxies&) = delete;

  int Port(size_t i) const { return ports_.at(i); }
  // Stalled requests whose head (but its end) has reached the test server.
  int Stalled() const { return stalled_; }
  // Stalled requests whose Referer line the test server has echoed (so it has read it).
  int Echoed() const { return echoed_; }
  // Lets one stalled request (whichever comes first) finish its head; or all of them.
  void ReleaseOne() { ++releases_; }
  void ReleaseAll() { releases_ = 1 << 20; }
  // Connections to the server (kLingerUpstream) that the server closed.
  int UpstreamsClosed() const { return upstreams_closed_; }
  // The request lines that arrived, in arrival order.
  std::vector<std::string> RequestLines() const {
    std::lock_guard lock(mutex_);
    return request_lines_;
  }

 private:
  struct Listening {
    std::unique_ptr<PlainListener> listener;
    ProxyBehaviour behaviour;
  };

  void AcceptLoop() {
    std::vector<pollfd> fds;
    for (auto& l : listeners_) fds.push_back({l.listener->Fd(), POLLIN, 0});
    fds.push_back({wake_[0], POLLIN, 0});
    while (!stop_) {
      if (poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (size_t i = 0; i < listeners_.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ProxyBehaviour b = listeners_[i].behaviour;
        std::lock_guard lock(mutex_);
        handlers_.emplace_back([this, fd, b] { Serve(fd, b); });
      }
    }
  }

  // Waits up to one slice for fd to be readable; false on stop.
  bool Readable(int fd, int slice_ms = 20) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, slice_ms) == 1;
  }

  static void SendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  void Serve(int client, ProxyBehaviour behaviour) {
    std::string head;
    char buf[4096];
    while (!stop_ && head.find("\r\n\r\n") == std::string::npos) {
      if (!Readable(client)) continue;
      ssize_t n = recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
      close(client);
      return;
    }
    std::vector<std::string> lines;
    for (size_t at = 0; at < end + 2;) {
      size_t eol = head.find("\r\n", at);
      lines.push_back(head.substr(at, eol - at));
      at = eol + 2;
    }
    {
      std::lock_guard lock(mutex_);
      request_lines_.push_back(lines.front());
    }
    if (behaviour == ProxyBehaviour::kBlackHole) {
      while (!stop_) {
        if (Readable(client) && recv(client, buf, sizeof buf, 0) <= 0) break;
      }
      close(client);
      return;
    }
    if (behaviour == ProxyBehaviour::kBlockPage) {
      SendAll(client, "HTTP/1.0 403 Forbidden\r\nContent-Type: text/html\r\n\r\n<h1>Access Denied</h1>\r\n");
      close(client);
      return;
    }
    if (lines.front().rfind("CONNECT ", 0) == 0) {
      ServeConnect(client, lines.front(), behaviour, head.substr(end + 4));
      close(client);
      return;
    }
    int upstream = ConnectToTarget(lines.front());
    if (upstream < 0) {
      SendAll(client, "HTTP/1.0 502 Bad Gateway\r\n\r\n");
      close(client);
      return;
    }
    using B = ProxyBehaviour;
    const bool drop_referer = behaviour == B::kDropReferer || behaviour == B::kDropRefererAddForwardedFor ||
                              behaviour == B::kDropRefererAndQuery || behaviour == B::kRefererNamesUser;
    const bool drop_query = behaviour == B::kDropRefererAndQuery || behaviour == B::kDropQueryAddForwardedFor;
    std::string forwarded = (drop_query ? WithoutQuery(lines.front()) : lines.front()) + "\r\n";
    for (size_t i = 1; i < lines.size(); ++i) {
      const bool referer = lines[i].rfind("Referer:", 0) == 0;
      if (behaviour == B::kHalfHead && !referer) continue;
      if (drop_referer && referer) continue;
      forwarded += lines[i] + "\r\n";
    }
    if (behaviour == B::kAddForwardedFor || behaviour == B::kDropRefererAddForwardedFor ||
        behaviour == B::kDropQueryAddForwardedFor)
      forwarded += "X-Forwarded-For: " + PeerAddress(client) + "\r\n";
    if (behaviour == B::kRefererNamesUser) forwarded += "Referer: http://" + PeerAddress(client) + "/\r\n";
    if (behaviour == B::kViaOnly) forwarded += "Via: 1.1 fake\r\n";
    bool stalled = behaviour == B::kStall;
    if (!stalled && behaviour != B::kHalfHead && behaviour != B::kLingerUpstream) forwarded += "\r\n";
    SendAll(upstream, forwarded);
    if (behaviour == B::kHalfHead) shutdown(upstream, SHUT_WR);
    if (behaviour == B::kLingerUpstream) {
      close(client);
      Linger(upstream);
      close(upstream);
      return;
    }
    if (stalled) ++stalled_;
    Relay(client, upstream, stalled);
    close(upstream);
    close(client);
  }

  // Passes the answer back until either side closes; a stalled request sends the end of
  // its head once a release is there for it.
  void Relay(int client, int upstream, bool stalled) {
    char buf[4096];
    std::string answer;
    bool echo_counted = false;
    while (!stop_) {
      if (stalled && taken_.fetch_add(1) < releases_) {
        SendAll(upstream, "\r\n");
        stalled = false;
      } else if (stalled) {
        --taken_;
      }
      pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (poll(p, 2, 20) <= 0) continue;
      if (p[1].revents) {
        ssize_t n = recv(upstream, buf, sizeof buf, 0);
        if (n <= 0) return;
        SendAll(client, std::string(buf, static_cast<size_t>(n)));
        answer.append(buf, static_cast<size_t>(n));
        if (stalled && !echo_counted && answer.find("\r\nReferer:") != std::string::npos) {
          echo_counted = true;
          ++echoed_;
        }
      }
      if (p[0].revents) {
        ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n <= 0) return;
      }
    }
  }

  // Holds the connection to the server until the server ends it (or the proxies stop).
  void Linger(int upstream) {
    char buf[4096];
    while (!stop_) {
      if (!Readable(upstream)) continue;
      if (recv(upstream, buf, sizeof buf, 0) <= 0) {
        ++upstreams_closed_;
        return;
      }
    }
  }

  // "GET http://host/page?query HTTP/1.0" -> "GET http://host/page HTTP/1.0".
  static std::string WithoutQuery(const std::string& request_line) {
    size_t query = request_line.find('?');
    if (query == std::string::npos) return request_line;
    return request_line.substr(0, query) + request_line.substr(request_line.find(' ', query));
  }

  // "CONNECT a.b.c.d:port HTTP/1.0"; `rest` is what came after the head.
  void ServeConnect(int client, const std::string& request_line, ProxyBehaviour behaviour, const std::string& rest) {
    if (behaviour == ProxyBehaviour::kFakeTunnel) {
      SendAll(client, "HTTP/1.0 200 Connection established\r\n\r\n");
      return;
    }
    if (behaviour == ProxyBehaviour::kTunnelTo443Only) {
      SendAll(client, "HTTP/1.0 403 Forbidden\r\n\r\n");  // the test server is never on 443
      return;
    }
    if (behaviour != ProxyBehaviour::kTunnel) {
      SendAll(client, "HTTP/1.0 405 Method Not Allowed\r\n\r\n");
      return;
    }
    size_t host_at = request_line.find(' ') + 1;
    int upstream = ConnectTo(request_line.substr(host_at, request_line.find(' ', host_at) - host_at));
    if (upstream < 0) {
      SendAll(client, "HTTP/1.0 502 Bad Gateway\r\n\r\n");
      return;
    }
    SendAll(client, "HTTP/1.0 200 Connection established\r\n\r\n");
    SendAll(upstream, rest);
    Pump(client, upstream);
    close(upstream);
  }

  // Passes bytes both ways until either side closes.
  void Pump(int client, int upstream) {
    char buf[4096];
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (poll(p, 2, 20) <= 0) continue;
      for (int from : {0, 1}) {
        if (!p[from].revents) continue;
        ssize_t n = recv(p[from].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        SendAll(p[1 - from].fd, std::string(buf, static_cast<size_t>(n)));
      }
    }
  }

  // "GET http://a.b.c.d:port/page HTTP/1.0" -> a connection to that address and port.
  static int ConnectToTarget(const std::string& request_line) {
    size_t scheme = request_line.find("http://");
    if (scheme == std::string::npos) return -1;
    size_t host_at = scheme + 7;
    size_t slash = request_line.find('/', host_at);
    return ConnectTo(request_line.substr(host_at, slash - host_at));
  }

  // "a.b.c.d[:port]" -> a connection, or -1.
  static int ConnectTo(const std::string& hostport) {
    size_t colon = hostport.find(':');
    std::string host = hostport.substr(0, colon);
    int port = colon == std::string::npos ? 80 : std::stoi(hostport.substr(colon + 1));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      fd = -1;
    }
    return fd;
  }

  static std::string PeerAddress(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    char text[INET_ADDRSTRLEN] = {};
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "?";
    return inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text) ? text : "?";
  }

  std::vector<Listening> listeners_;
  std::vector<int> ports_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<int> stalled_{0};
  std::atomic<int> echoed_{0};
  std::atomic<int> upstreams_closed_{0};
  std::atomic<int> releases_{0};
  std::atomic<int> taken_{0};
  mutable std::mutex mutex_;
  std::vector<std::thread> handlers_;
  std::vector<std::string> request_lines_;
  std::thread acceptor_;
};

}  // namespace mk::test
