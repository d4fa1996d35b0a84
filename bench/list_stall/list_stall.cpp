// How responsive the proxy list window stays while the checker works through a long
// list: a check run of 200 rows (by default) against scripted proxies on the loopback,
// with the window shown, while a 5 ms timer notes every gap of the Qt event loop. The
// longest gap is the longest time the user would have waited for the window to react.
//
// The proxies are of every kind the checker meets: forwarding ones (transparent,
// anonymous, elite), one answering with a block page, and ports nobody listens on.
//
//   list_stall [--rows N] [--runs N] [--page list|log] [--probes] [--json FILE]
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/prompt.h"
#include "net/app_thread.h"
#include "net/reactor.h"
#include "proxylist/check_engine.h"
#include "support/fake_proxies.h"
#include "ui/list_window.h"
#include "ui/reactor_bridge.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTickMs = 5;
constexpr int kRunLimitSeconds = 120;

// Nobody reads the checker's messages here ("Abort Working" is never chosen).
class SilentPrompt : public mk::PromptPort {
 public:
  void Message(const std::string&) override {}
  void Information(const std::string&) override {}
  void Warning(const std::string& text) override { std::fprintf(stderr, "list_stall: warning: %s\n", text.c_str()); }
  void AskYesNo(const std::string&, std::function<void(mk::PromptAnswer)> a) override { a(mk::PromptAnswer::No); }
  void AskYesCancel(const std::string&, std::function<void(mk::PromptAnswer)> a) override {
    a(mk::PromptAnswer::Cancel);
  }
  void OpenUrl(const std::string&) override {}
  void Beep() override {}
};

struct Options {
  int rows = 200;
  int runs = 3;
  bool log_page = false;
  bool probes = false;
  std::string json;
};

struct RunResult {
  double longest_gap_ms = 0;
  // The most processor time the loop's thread used between two ticks: what the window's
  // own work costs, apart from waiting for a processor on a busy machine.
  double longest_busy_ms = 0;
  double run_ms = 0;
  int ticks = 0;
  int working = 0;
  int failed = 0;
};

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

bool Finished(const mk::TProxyList& list, const mk::TCheckEngine& checker) {
  if (checker.RunningChecks() > 0) return false;
  for (int i = 0; i < list.Count(); ++i) {
    mk::CheckState state = list.Entry(i).State;
    if (state == mk::csTesting || state == mk::csQueued) return false;
  }
  return true;
}

// One check run of every row, with the loop watched from its start to the last result.
RunResult MeasureRun(QApplication& app, mk::TProxyList& list, mk::TCheckEngine& checker, mk::TForm1& window) {
  RunResult result;
  Clock::time_point last_tick;
  double last_cpu = 0;
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const Clock::time_point now = Clock::now();
    const double gap = std::chrono::duration<double, std::milli>(now - last_tick).count();
    result.longest_gap_ms = std::max(result.longest_gap_ms, gap);
    const double cpu = ThreadCpuMs();
    result.longest_busy_ms = std::max(result.longest_busy_ms, cpu - last_cpu);
    last_tick = now;
    last_cpu = cpu;
    ++result.ticks;
    if (Finished(list, checker)) app.quit();
  });
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, [&] {
    std::fprintf(stderr, "list_stall: the run did not end within %d s\n", kRunLimitSeconds);
    app.quit();
  });

  const Clock::time_point start = Clock::now();
  last_tick = start;
  last_cpu = ThreadCpuMs();
  ticker.start(kTickMs);
  limit.start(kRunLimitSeconds * 1000);
  // As the menu item does it: the command runs inside the loop being watched.
  QTimer::singleShot(0, &window, [&window] { window.CheckAllAction()->trigger(); });
  app.exec();
  result.run_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ticker.stop();
  for (int i = 0; i < list.Count(); ++i) {
    result.working += list.Entry(i).State == mk::csWorking;
    result.failed += list.Entry(i).State == mk::csInvalid;
  }
  return result;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--rows") {
      const char* v = value();
      if (v == nullptr || (options.rows = std::atoi(v)) < 1) return false;
    } else if (arg == "--runs") {
      const char* v = value();
      if (v == nullptr || (options.runs = std::atoi(v)) < 1) return false;
    } else if (arg == "--page") {
      const char* v = value();
      if (v == nullptr || (std::strcmp(v, "list") != 0 && std::strcmp(v, "log") != 0)) return false;
      options.log_page = std::strcmp(v, "log") == 0;
    } else if (arg == "--probes") {
      options.probes = true;
    } else if (arg == "--json") {
      const char* v = value();
      if (v == nullptr) return false;
      options.json = v;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fputs("usage: list_stall [--rows N] [--runs N] [--page list|log] [--probes] [--json FILE]\n", stderr);
    return 2;
  }
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  mk::Reactor& reactor = mk::Reactor::ForThisThread();
  mk::SetAppReactor(&reactor);
  mk::SetPromptPort(std::make_shared<SilentPrompt>());
  auto bridge = std::make_unique<mk::ReactorBridge>(reactor);

  // Five kinds in turn; every fifth row is a port nobody listens on.
  using mk::test::ProxyBehaviour;
  const ProxyBehaviour kinds[] = {ProxyBehaviour::kForward, ProxyBehaviour::kAddForwardedFor,
                                  ProxyBehaviour::kViaOnly, ProxyBehaviour::kBlockPage};
  std::vector<ProxyBehaviour> behaviours;
  for (int i = 0; i < options.rows; ++i)
    if (i % 5 != 4) behaviours.push_back(kinds[(i - i / 5) % 4]);
  auto proxies = std::make_unique<mk::test::FakeProxies>(behaviours);
  const std::string closed_port = std::to_string(mk::test::ClosedPort());

  auto list = std::make_unique<mk::TProxyList>();
  size_t next_proxy = 0;
  for (int i = 0; i < options.rows; ++i) {
    // The scripted proxies listen on 127.0.0.1 only; the refused rows get addresses of
    // their own so that every row is a distinct entry.
    if (i % 5 == 4) {
      list->AddEntry("127.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2), closed_port);
    } else {
      list->AddEntry("127.0.0.1", std::to_string(proxies->Port(next_proxy++)));
    }
  }
  auto checker = std::make_unique<mk::TCheckEngine>(*list);
  checker->TestPort = "0";
  checker->TestAddr = "127.0.0.1";
  checker->LocalAddresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
  checker->ProbeTunnels = options.probes;

  auto window = std::make_unique<mk::TForm1>(*list, *checker);
  window->show();
  if (options.log_page) window->ShowPage(1);

  std::vector<RunResult> results;
  for (int run = 0; run < options.runs; ++run) {
    RunResult r = MeasureRun(app, *list, *checker, *window);
    std::printf("run %d: longest stall %.1f ms (busy %.1f ms), run %.0f ms, %d ticks, %d working, %d failed\n",
                run + 1, r.longest_gap_ms, r.longest_busy_ms, r.run_ms, r.ticks, r.working, r.failed);
    std::fflush(stdout);
    results.push_back(r);
    // Let the probes and the last disconnects of this run end before the next one.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 300 || checker->RunningProbes() > 0) {
      if (settle.elapsed() > 10000) break;
      app.processEvents(QEventLoop::AllEvents, 20);
    }
  }

  double worst = 0, worst_busy = 0, total_ms = 0;
  for (const RunResult& r : results) {
    worst = std::max(worst, r.longest_gap_ms);
    worst_busy = std::max(worst_busy, r.longest_busy_ms);
    total_ms += r.run_ms;
  }
  std::vector<double> gaps;
  for (const RunResult& r : results) gaps.push_back(r.longest_gap_ms);
  std::sort(gaps.begin(), gaps.end());
  const double median = gaps[gaps.size() / 2];
  std::printf(
      "rows %d, page %s: longest stall %.1f ms (median of runs %.1f ms), longest busy stretch %.1f ms, mean run "
      "%.0f ms\n",
      options.rows, options.log_page ? "log" : "list", worst, median, worst_busy,
      total_ms / static_cast<double>(results.size()));
  if (!options.json.empty()) {
    std::ofstream out(options.json);
    out << "{\"rows\": " << options.rows << ", \"runs\": " << results.size() << ", \"longest_stall_ms\": " << worst
        << ", \"median_stall_ms\": " << median << ", \"longest_busy_ms\": " << worst_busy << ", \"mean_run_ms\": " << total_ms / static_cast<double>(results.size())
        << "}\n";
  }

  window.reset();
  checker.reset();
  proxies.reset();
  list.reset();
  bridge.reset();
  mk::SetPromptPort(nullptr);
  mk::SetAppReactor(nullptr);
  return worst < 50.0 ? 0 : 1;
}
