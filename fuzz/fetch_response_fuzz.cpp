// A fetch worker's handling of what a web server (or the proxy it goes through) answers:
// the status code, the body, and redirects, driven through the real worker on its own
// thread against a server the harness plays over loopback. Every connection of the run
// gets the input as its answer, so a redirect to the same server is followed until the
// worker's own bound ends the run; a redirect anywhere else is refused by the owner, as
// nothing may leave this machine.
#include <fuzzer/FuzzedDataProvider.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "http/http_head.h"
#include "loopback.h"
#include "proxylist/fetch_worker.h"

namespace {

// Reads the worker's request head (bounded), so the answer never meets a request still
// arriving, which would turn the close into a reset.
void ReadRequest(int fd) {
  std::string head;
  const auto deadline = std::chrono::steady_clock::now() + mk::fuzz::kHangBound;
  while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10) != 1) continue;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
}

void Answer(int fd, const std::string& answer) {
  for (size_t done = 0; done < answer.size();) {
    const ssize_t n = send(fd, answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;  // the worker may cut an answer it does not want
    done += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  // What the worker still sends is read until it closes, so our close is an orderly one.
  char junk[4096];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 1000) == 1 && recv(fd, junk, sizeof junk, 0) > 0) {
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static mk::test::PlainListener server;
  const std::string port = std::to_string(server.Port());
  FuzzedDataProvider in(data, size);

  auto* worker = new mk::THttpGetBin();
  worker->FreeOnTerminate = false;
  worker->Addr = "127.0.0.1";
  worker->Port = port;
  // Through a proxy the worker asks for a full URL and names the web server as its host.
  const bool through_proxy = in.ConsumeBool();
  worker->Host = through_proxy ? "www.example.test" : "127.0.0.1";
  worker->Path = through_proxy ? "http://www.example.test/lists/proxies.txt" : "/lists/proxies.txt";
  worker->ConnectTimeoutMs = 2000;
  worker->RunTimeoutMs = 4000;
  if (in.ConsumeBool()) worker->MaxResponseBytes = in.ConsumeIntegralInRange<size_t>(1, 4096);
  const std::string answer = in.ConsumeRemainingBytesAsString();
  int redirects = 0;
  worker->OnRedirect = [&](mk::THttpGetBin* w, const std::string& location, bool& allow) {
    ++redirects;
    // A redirect goes where the answer's head says, never where its body does.
    const std::optional<std::string> head = mk::HeadPart(answer);
    if (!head || head->find(location) == std::string::npos) std::abort();
    allow = w->Addr == "127.0.0.1" && w->Port == port;
  };

  worker->Start();
  while (!worker->Finished()) {
    pollfd p{server.Fd(), POLLIN, 0};
    if (poll(&p, 1, 5) != 1) continue;
    const int fd = accept4(server.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ReadRequest(fd);
    Answer(fd, answer);
  }
  worker->WaitFor();
  if (worker->TimedOut) {
    std::fprintf(stderr, "hang: the fetch worker ran into its time limit\n");
    std::abort();
  }
  if (redirects > mk::THttpGetBin::kMaxRedirects) std::abort();
  if (worker->BodyFound && worker->Body.size() > worker->Data.size()) std::abort();
  delete worker;
  return 0;
}
