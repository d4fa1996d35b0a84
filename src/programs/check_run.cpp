#include "programs/check_run.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "app/agent.h"
#include "app/settings_store.h"
#include "common/atomic_file.h"
#include "common/file_state.h"
#include "common/prompt.h"
#include "common/settings.h"
#include "net/ip_address.h"
#include "net/reactor.h"
#include "net/socket_errors.h"
#include "programs/signal_watch.h"
#include "proxylist/check_engine.h"
#include "proxylist/proxy_list.h"
#include "proxylist/proxy_list_file.h"

namespace mk {
namespace {

bool Finished(CheckState state) {
  return state != csTesting && state != csQueued;
}

// What the terminal shows while the checker works: a bar that redraws itself on a
// terminal, a line per finished proxy otherwise (a log file, a pipe).
class ProgressView {
 public:
  ProgressView(const TProxyList& list, const TCheckEngine& engine)
      : list_(list), engine_(engine), on_terminal_(isatty(STDERR_FILENO) == 1), seen_running_(list.Count(), false) {}

  void Update() {
    for (int i = 0; i < list_.Count() && i < static_cast<int>(seen_running_.size()); ++i) {
      const ProxyEntry& row = list_.Entry(i);
      if (!Finished(row.State)) {
        seen_running_[i] = true;
        continue;
      }
      // A row counts once, when it comes back from its check.
      if (!seen_running_[i]) continue;
      seen_running_[i] = false;
      ++done_;
      if (!on_terminal_) {
        // A proxy that failed says why, in the words a user looks for.
        auto reason = reasons_.find(list_.RowId(i));
        std::string working = Text(row.Working());
        if (row.Working() == "No" && reason != reasons_.end()) working += " (" + reason->second + ")";
        std::fprintf(stderr, "murkelerd: checked %s  Working: %s  Anonymous: %s  Speed: %s\n",
                     JoinHostAndPort(row.Addr, row.Port()).c_str(), working.c_str(), Text(row.Anonymous()),
                     Text(row.Speed()));
      }
    }
    if (on_terminal_ && started_) DrawBar(done_);
  }

  void Started() { started_ = true; }
  void Failed(uint64_t row_id, const std::string& reason) { reasons_[row_id] = reason; }

  void End() { Interrupt(); }

  // Ends the bar's line so that another line can be printed; the next update draws anew.
  void Interrupt() {
    if (on_terminal_ && drawn_) std::fputc('\n', stderr);
    drawn_ = false;
  }

 private:
  static const char* Text(const std::string& s) { return s.empty() ? "-" : s.c_str(); }

  void DrawBar(int done) {
    constexpr int kWidth = 40;
    int total = std::max(1, list_.Count());
    int filled = done * kWidth / total;
    std::string bar(filled, '#');
    bar.append(kWidth - filled, '.');
    std::fprintf(stderr, "\r[%s] %d/%d  running %d  %s  ", bar.c_str(), done, list_.Count(), engine_.RunningChecks(),
                 engine_.StatusText().c_str());
    std::fflush(stderr);
    drawn_ = true;
  }

  const TProxyList& list_;
  const TCheckEngine& engine_;
  bool on_terminal_;
  std::vector<bool> seen_running_;
  std::map<uint64_t, std::string> reasons_;  // why each failed row failed, by row id
  bool started_ = false;
  int done_ = 0;
  bool drawn_ = false;
};

// A named file is the user's: its lines stay, and each checked proxy's verdict is written
// beside its line, through a temporary file, so the file is whole at every moment.
bool WriteResultsBeside(const TProxyList& list, const std::string& file, const std::string& read_text) {
  // A file the user changed during the run is theirs now: results for the lines it had
  // would land on other lines.
  std::string now;
  if (ReadWholeFile(file, now) != 0 || now != read_text) {
    std::fprintf(stderr, "murkelerd: %s was changed while it was checked; it is left as it is\n", file.c_str());
    return false;
  }
  // Rows loaded from another file have no verdict of this agent's own: those that have one
  // were judged in this run. An aborted check's line keeps what it had.
  std::vector<const ProxyEntry*> verdicts;
  for (int i = 0; i < list.Count(); ++i) verdicts.push_back(list.Entry(i).OwnVerdict() ? &list.Entry(i) : nullptr);
  if (int error = WriteFileAtomically(file, WriteVerdictsBeside(read_text, verdicts)); error != 0) {
    std::fprintf(stderr, "murkelerd: cannot write the results into %s: %s; it is left as it was\n", file.c_str(),
                 std::strerror(error));
    return false;
  }
  return true;
}

}  // namespace

int RunListCheck(const AppPaths& paths, const ListCheckOptions& options) {
  Reactor& reactor = Reactor::ForThisThread();
  ReadSettings(paths.store_file);
  PublishSettings();
  const std::string file = options.file.empty() ? ProxyListFile(Settings()) : options.file;

  TProxyList list;
  // A named file's text as the user has it: the results are written beside its lines.
  std::string named_text;
  if (options.file.empty()) {
    // The agent's own list keeps the marks of its own checks (a row this run cannot check
    // keeps its earlier one).
    if (!list.LoadList(file, TListVerdicts::kOwn)) {
      std::fprintf(stderr, "murkelerd: cannot read the proxy list %s\n", file.c_str());
      return 1;
    }
  } else {
    if (int error = ReadWholeFile(file, named_text); error != 0) {
      std::fprintf(stderr, "murkelerd: cannot read the proxy list %s: %s\n", file.c_str(), std::strerror(error));
      return 1;
    }
    // Any other file's verdicts are someone else's; its lines that name no proxy stay.
    list.LoadListText(named_text, file, TListVerdicts::kImported, /*kept=*/true);
  }
  std::fprintf(stderr, "murkelerd: checking %d %s of %s\n", list.Count(), list.Count() == 1 ? "proxy" : "proxies",
               file.c_str());
  if (list.Count() == 0) {
    std::fprintf(stderr, "murkelerd: nothing to check\n");
    return 0;
  }

  TCheckEngine engine(list);
  if (!options.test_port.empty()) engine.TestPort = options.test_port;
  if (options.run_timeout_s > 0) engine.RunTimeoutMs = options.run_timeout_s * 1000;

  ProgressView view(list, engine);
  engine.OnCheckFailed = [&view](uint64_t row_id, const std::string& reason) { view.Failed(row_id, reason); };
  bool interrupted = false;
  bool given_up = false;
  // SIGINT/SIGTERM: the first asks the checker to abort (the run then ends as the aborted
  // checks come back), the second ends the run at once without saving.
  SignalWatch interrupts(reactor, {SIGINT, SIGTERM}, [&](int) {
    if (!interrupted) {
      interrupted = true;
      std::fprintf(stderr, "\nmurkelerd: aborting; waiting for %d running checks\n", engine.RunningChecks());
      engine.AbortWorking();
    } else {
      given_up = true;
      reactor.PostQuit();
    }
  });

  auto all_done = [&] {
    // The tunnel probes that follow working checks belong to the run too.
    if (engine.RunningChecks() > 0 || engine.RunningProbes() > 0 || engine.QueuedProbes() > 0) return false;
    for (int i = 0; i < list.Count(); ++i)
      if (!Finished(list.Entry(i).State)) return false;
    return true;
  };
  auto changed = [&] {
    view.Update();
    if (all_done()) reactor.PostQuit();
  };
  int list_token = list.Subscribe(changed);
  int engine_token = engine.Subscribe(changed);
  if (options.verbose) {
    engine.OnLogLine = [&](const std::string& line) {
      view.Interrupt();
      std::fprintf(stderr, "check: %s\n", line.c_str());
    };
  }

  // Probes end without telling the views; the end of the run is looked for now and then.
  Reactor::TimerId watch = reactor.RunEvery(100, [&] {
    if (all_done()) reactor.PostQuit();
  });
  view.Started();
  engine.CheckAll();
  if (engine.ListenError() != 0 && engine.RunningChecks() == 0) {
    // Every check would have ended as "No" without the test server: nothing was started,
    // and the file keeps the results it holds.
    reactor.CancelTimer(watch);
    list.Unsubscribe(list_token);
    engine.Unsubscribe(engine_token);
    const std::string port = options.test_port.empty() ? engine.TestPort : options.test_port;
    const std::string program = ProgramPath();
    std::fprintf(stderr,
                 "murkelerd: nothing checked: the test server cannot listen on port %s (%s); %s is left as it was\n"
                 "murkelerd: give it another port: %s --check %s --check-port 8080\n",
                 port.c_str(), WSocketErrorDesc(engine.ListenError()).c_str(), file.c_str(), program.c_str(),
                 file.c_str());
    if (engine.ListenError() == WSAEACCES)
      std::fprintf(stderr, "murkelerd: or allow it port %s once: sudo setcap cap_net_bind_service=+ep %s\n",
                   port.c_str(), program.c_str());
    return 1;
  }
  view.Update();
  if (!all_done()) reactor.Run();
  reactor.CancelTimer(watch);
  view.End();
  list.Unsubscribe(list_token);
  engine.Unsubscribe(engine_token);

  if (given_up) {
    std::fprintf(stderr, "murkelerd: check interrupted; %s left as it was\n", file.c_str());
    return 1;
  }
  const TCheckEngine::TTally& tally = engine.Tally();
  if (tally.working + tally.failed + tally.aborted == 0 && !interrupted) {
    // Not one check could run (a fixed address setting without an address, say): the
    // run failed, and the file keeps the results it holds.
    const std::string why = engine.CannotCheckReason().empty() ? "no check could start" : engine.CannotCheckReason();
    std::fprintf(stderr, "murkelerd: nothing checked: %s\nmurkelerd: %s is left as it was\n", why.c_str(),
                 file.c_str());
    return 1;
  }
  if (options.file.empty() ? !list.SaveList(file) : !WriteResultsBeside(list, file, named_text)) return 1;

  std::printf("checked %d: working %d (anonymous %d), failed %d, aborted %d; tunnels: %d open them, %d refuse\n",
              tally.working + tally.failed + tally.aborted, tally.working, tally.anonymous, tally.failed, tally.aborted,
              tally.tunnelling, tally.refusing);
  std::fflush(stdout);
  return interrupted ? 1 : 0;
}

}  // namespace mk
