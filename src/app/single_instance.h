#pragma once

#include <functional>
#include <map>
#include <string>

#include "common/prompt.h"
#include "net/reactor.h"

namespace mk {

// One running agent per data directory. The running instance listens on a Unix-domain
// socket; a second start asks it three things, one request line per connection:
//   "PROBE"            -> "123456"   (it is a running instance of ours)
//   "SHOW"             -> "OK"       (bring its window forward)
//   "CMDLINE <text>"   -> "OK"       (the second start's joined command line, <= 260 chars)
//   "STATUS"           -> a text of several lines, then the connection closes
//   "ANSWER once|mode|no" -> "OK <n>" (its open questions answered; n of them): once lets
//                         the request at hand go, mode switches the surf mode as well
//                         ("yes", from older second starts, is mode)
//   "DO <command>"     -> "OK <text>" or "ERR <text>": one command carried out, and what
//                         came of it in one line ("surf mode: Direct Net"); ERR when the
//                         instance could not or would not do it. The commands: "mode
//                         direct|murkel|super", "check", "update-list", "node-list",
//                         "announce", "import-list <absolute file name>".
// Anything else is answered "ERROR" (older instances answer "DO" so too).
inline constexpr int kInstanceProbeAnswer = 123456;
inline constexpr size_t kMaxHandedCommandLine = 260;
// A connection that has not sent its request line by then is dropped.
inline constexpr int kInstanceRequestTimeoutMs = 3000;
// The longest status text handed over; the rest is cut.
inline constexpr size_t kMaxStatusText = 64 * 1024;
// The longest reply to "DO"; the rest is cut.
inline constexpr size_t kMaxReplyText = 900;

// What a running instance made of one command.
struct TInstanceReply {
  bool ok = false;
  std::string text;
};

// True when a running instance answers the probe at `socket_path`.
bool ProbeRunningInstance(const std::string& socket_path);
// Asks the running instance to show itself (unless `show` is false) and, when not empty,
// hands it the command line; waits until it has taken it. False when no instance
// answered.
bool HandOverToRunningInstance(const std::string& socket_path, const std::string& command_line, bool show = true);
// Answers every question the running instance keeps open: `how` is "once", "mode" or
// "no"; `answered` gets how many there were. False when no instance answered, or it takes
// no answers.
bool AnswerRunningInstance(const std::string& socket_path, const std::string& how, int& answered);
// Asks the running instance how it is doing; `text` gets its answer as it came. False when
// no instance answered, or it keeps no status.
bool AskRunningInstanceStatus(const std::string& socket_path, std::string& text);
// Hands the running instance one command ("DO"); `reply` gets its answer. False when no
// instance answered at all; an instance that does not know "DO" (an older one) gives a
// refusal that says so.
bool AskRunningInstanceToDo(const std::string& socket_path, const std::string& command, TInstanceReply& reply);

class InstanceServer : public ReactorHandler {
 public:
  explicit InstanceServer(Reactor& reactor) : reactor_(reactor) {}
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  enum class ListenResult { Listening, AnotherInstanceRuns, Failed };
  // Takes the rendezvous. A socket file nobody listens on (a refused connect: left behind
  // by a crashed instance) is replaced; one that takes connections belongs to another
  // instance, however slow it is to answer, and is never taken over. Failed: it cannot be
  // made (or is not a socket we may replace).
  ListenResult Listen(const std::string& socket_path);

  std::function<void()> OnShow;
  std::function<void(const std::string& command_line)> OnCommandLine;
  // The answer to "STATUS"; without it the request is refused.
  std::function<std::string()> OnStatus;
  // "ANSWER": answers the open questions, returns how many; without it the request is
  // refused.
  std::function<int(PromptAnswer answer)> OnAnswer;
  // "DO": carries out one command and says what came of it; without it every command is
  // refused.
  std::function<TInstanceReply(const std::string& command)> OnDo;

 private:
  void HandleEvents(uint32_t events) override;
  void HandleRequest(int fd, const std::string& line);
  void Drop(int fd);
  struct Connection {
    std::string received;
    Reactor::TimerId deadline = 0;
  };

  Reactor& reactor_;
  int listen_fd_ = -1;
  std::string path_;
  unsigned long inode_ = 0;
  std::map<int, std::unique_ptr<Connection>> connections_;
};

}  // namespace mk
