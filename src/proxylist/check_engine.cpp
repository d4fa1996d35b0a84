#include "proxylist/check_engine.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <optional>

#include "common/prompt.h"
#include "common/settings.h"
#include "common/text_fields.h"
#include "common/tick.h"
#include "http/http_head.h"
#include "net/socket_errors.h"
#include "proxylist/fetch_worker.h"
#include "proxylist/firewall_settings.h"
#include "proxylist/judging_server.h"
#include "proxylist/time_texts.h"
#include "proxylist/tunnel_probe.h"

namespace mk {
namespace {

constexpr const char* kBannerStart = "Welcome to TcpSrv";
constexpr const char* kPlainSuffix = "CNN,BBC,democratic freedom for all";
constexpr const char* kProbeSuffix =
    "TESTFILTER:sex,SEX,PORN,Teen,teen,action,fuck,violence,kill,fick,geil,sau,pervers,hardcore,nude,kill,death,"
    "blood,oral,dark,hack,trojan,exploit,forum,~,cnn,bbc,freedom,anonym";
constexpr const char* kPlainPage = "cnn.html";
constexpr const char* kProbePage =
    "sex_SEX_PORN_Teen_teen_action_fuck_violence_kill_fick_geil_sau_pervers_hardcore_nude_kill_death_blood_oral_"
    "dark_hack_trojan_exploit_forum_~_cnn_bbc_freedom_anonym.html";

// Words of the pages proxies and filters answer with instead of the one asked for.
constexpr std::array<const char*, 3> kBlockWords = {"ban", "access", "denied"};

// Rows "Check All" hands to StartCheck per loop turn: a long list must not hold the loop.
constexpr size_t kRowsPerTurn = 64;

// "Anonymous" of a proxy that works but whose forwarded request could not be judged whole:
// not a verdict, and never mistaken for an earlier one.
constexpr const char* kAnonymityUnknown = "unknown";

const char* const kStatusChecking = "CHECKING is under progress";
const char* const kStatusIdle = "IDLE. No tests running";

// The unspecified address of either family ("0.0.0.0", "::"): a listener's "any", which
// no proxy can reach.
bool IsUnspecified(const TIpAddress& ip) {
  const TIpAddress a = ip.Unmapped();
  return a.IsV4() ? a.V4().s_addr == htonl(INADDR_ANY) : IN6_IS_ADDR_UNSPECIFIED(&a.V6());
}

// Why the settings' fixed address cannot be given to proxies; empty when it can, or when
// the address is found on the machine instead. A setting can be mended; the machine's
// lack of an address cannot, so the text names the setting and where to change it.
std::string FixedAddressProblem(const TSettings& s) {
  if (!s.usefixedip) return {};
  const std::string fixed = UnbracketHost(TrimText(s.fixedip));
  std::string what;
  if (fixed.empty()) {
    what = "is empty";
  } else if (std::optional<TIpAddress> ip = TIpAddress::Parse(fixed); ip && IsUnspecified(*ip)) {
    what = "is " + ip->Text() + ", an address no proxy can reach";
  } else {
    return {};
  }
  return "\"usefixedip\" is on but \"fixedip\" " + what +
         ": enter this machine's public address in Settings, Firewall / Proxy, \"Enter your Public IP here\" "
         "(the stored \"fixedip\"), or switch off \"Use a fixed public IP address\" (\"usefixedip\" 0) and the "
         "checker finds the address itself";
}

std::string TestPage() {
  return Settings().provo_test ? kProbePage : kPlainPage;
}

std::string Seconds(int ms) {
  return std::to_string((ms + 999) / 1000) + " s";
}

// Why a fetch brought nothing at all, in the words a user looks for: refused, no such
// host, time-out, and so on.
std::string NoAnswerReason(const THttpGetBin& worker) {
  if (TrimText(worker.Port).empty()) return "no port";
  const int code = worker.ErrorCode;
  if (worker.ErrorPhase == fpLookup) {
    if (code == WSAHOST_NOT_FOUND || code == WSANO_DATA) return "no such host";
    return "name lookup failed (" + WSocketErrorDesc(code) + ")";
  }
  switch (code) {
    case 0:
      return worker.Connected ? "closed without an answer" : "no connection";
    case WSAECONNREFUSED:
      return "refused: nothing accepts connections at that port";
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
      return "unreachable (" + WSocketErrorDesc(code) + ")";
    case WSAECONNRESET:
    case WSAECONNABORTED:
      return worker.Connected ? "reset without an answer" : "reset while connecting";
    default:
      return std::string(worker.Connected ? "failed" : "no connection") + " (" + WSocketErrorDesc(code) + ")";
  }
}

// "403 Forbidden" of an answer's status line, shown as one short line.
std::string StatusOf(const std::string& answer) {
  constexpr size_t kMaxShown = 60;
  std::string line = answer.substr(0, std::min(answer.find_first_of("\r\n"), kMaxShown));
  line.erase(0, line.find(' ') == std::string::npos ? 0 : line.find(' ') + 1);
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return line;
}

// The check token carried in the test URL and in the Referer line: the proxy's address
// (for whoever reads a proxy's log) and the serial that tells this check from any other of
// the same proxy. The judging server takes the Referer value up to the first blank, so there
// is none in it.
std::string MakeToken(const std::string& addr, uint64_t serial) {
  std::string token;
  for (char c : addr)
    if (static_cast<unsigned char>(c) > ' ') token += c;
  return token + "/" + std::to_string(serial);
}

// The serial of a token MakeToken made; 0 for anything else.
uint64_t SerialOfToken(const std::string& token) {
  size_t slash = token.rfind('/');
  if (slash == std::string::npos || slash + 1 == token.size()) return 0;
  uint64_t serial = 0;
  for (size_t i = slash + 1; i < token.size(); ++i) {
    if (token[i] < '0' || token[i] > '9' || serial > (UINT64_MAX - 9) / 10) return 0;
    serial = serial * 10 + static_cast<uint64_t>(token[i] - '0');
  }
  return serial;
}

// Batches list changes into one notice, however the scope is left.
class TListUpdate {
 public:
  explicit TListUpdate(TProxyList& list) : list_(list) { list_.BeginUpdate(); }
  ~TListUpdate() { list_.EndUpdate(); }
  TListUpdate(const TListUpdate&) = delete;
  TListUpdate& operator=(const TListUpdate&) = delete;

 private:
  TProxyList& list_;
};

}  // namespace

std::string CheckFailureReason(const THttpGetBin& worker, const std::string& banner) {
  if (worker.TimedOut) {
    if (!worker.Connected) return "time-out: no connection within " + Seconds(worker.ConnectTimeoutMs);
    if (!worker.GotData) return "time-out: no answer within " + Seconds(worker.RunTimeoutMs);
    return "time-out: the answer did not end within " + Seconds(worker.RunTimeoutMs);
  }
  if (!worker.GotData) return NoAnswerReason(worker);
  if (worker.Data.find(banner) == std::string::npos) {
    if (worker.Data.rfind("HTTP/", 0) != 0 || HeadStatusCode(worker.Data) < 100)
      return "not HTTP: the answer is neither the test page nor an HTTP response";
    return "wrong page: \"" + StatusOf(worker.Data) + "\" without the test page";
  }
  std::string lower = LowerText(worker.Data);
  for (const char* word : kBlockWords)
    if (lower.find(word) != std::string::npos)
      return std::string("wrong page: a block page (it holds \"") + word + "\")";
  // The test page came, but the connection broke before its end: a proxy that cuts
  // answers part-way would pass on the first half of every page a user asks for.
  if ((worker.ErrorPhase == fpReceive || worker.ErrorPhase == fpClosed) && worker.ErrorCode != 0)
    return "reset: the answer was cut part-way (" + WSocketErrorDesc(worker.ErrorCode) + ")";
  return {};
}

// One check: what was asked of which row, and what came back so far.
struct TCheckEngine::TCheck {
  // kHeld: a quiet check whose verdict was not written (see WriteResult).
  enum class Verdict { kPending, kWorking, kFailed, kAborted, kDropped, kHeld };

  uint64_t serial = 0;
  uint64_t row_id = 0;
  std::string addr;  // the row's address and port when the check started
  std::string port;
  std::string own_address;  // the address the proxy was asked to reach
  std::string token;
  bool finished = false;   // the worker has completed
  bool quiet = false;      // a background check nobody asked for
  bool cancelled = false;  // a quiet check that "Abort Working" cut off
  Verdict verdict = Verdict::kPending;
  std::string reason;  // why it failed
  // What the judging server saw of it (every connection carrying the token).
  bool client_seen = false;
  bool anonymous = true;
  // A connection of it brought a whole request head: its verdict stands on every line.
  bool judged = false;
  bool client_aborted = false;
  std::string cut_reason;  // why the judging server cut a connection of it, if it did
  std::string leak_line;
  std::string announce_line;
};

// While the engine itself changes the list, the list's observer leaves the count alone.
class TCheckEngine::TBusy {
 public:
  explicit TBusy(TCheckEngine& engine) : engine_(engine) { ++engine_.busy_; }
  ~TBusy() { --engine_.busy_; }
  TBusy(const TBusy&) = delete;
  TBusy& operator=(const TBusy&) = delete;

 private:
  TCheckEngine& engine_;
};

TCheckEngine::TCheckEngine(TProxyList& list)
    : ConnectTimeoutMs(THttpGetBin::kConnectTimeoutMs),
      RunTimeoutMs(THttpGetBin::kRunTimeoutMs),
      list_(list),
      reactor_(Reactor::ForThisThread()),
      server_(std::make_unique<TJudgingServer>()) {
  LocalAddresses = LocalMachineAddresses;
  banner_ = std::string(kBannerStart) + (Settings().provo_test ? kProbeSuffix : kPlainSuffix);
  server_->Banner = banner_;
  server_->OwnAddress = [this] { return own_address_; };
  server_->OwnIpAddresses = [this] { return own_ips_; };
  server_->OnLogLine = [this](const std::string& line) { LogLine(line); };
  server_->OnClientEnded = [this](TTcpSrvClient& client) { ClientEnded(client); };
  server_->IsCheckRunning = [this](const TTcpSrvClient& client) { return CheckOfClient(client) != nullptr; };
  server_->OnListenError = [this](int error) { ListenFailed(error); };
  timer_ = reactor_.RunEvery(kTimerIntervalMs, [this] { MyTimer(); });
  // Rows deleted or reloaded change the count at once, not only on the next tick.
  list_token_ = list_.Subscribe([this] {
    if (busy_ == 0) MyTimer();
  });
}

TCheckEngine::~TCheckEngine() {
  // Completions of workers still running find the engine gone and leave it alone.
  alive_.reset();
  if (timer_ != 0) reactor_.CancelTimer(timer_);
  list_.Unsubscribe(list_token_);
  server_->Detach();
  server_.reset();
}

// ---------------------------------------------------------------- commands

void TCheckEngine::CheckAll() {
  if (list_.Count() == 0) {
    Prompt().Message("No entries to check!");
    return;
  }
  auto ids = std::make_shared<std::vector<uint64_t>>();
  for (int i = 0; i < list_.Count(); ++i) ids->push_back(list_.RowId(i));
  StartRows(std::move(ids), 0, start_generation_);
}

void TCheckEngine::CheckSelected() {
  if (list_.Count() == 0) {
    Prompt().Message("No entries to check!");
    return;
  }
  if (list_.SelectedCount() == 0) {
    Prompt().Message("Select some entries first!");
    return;
  }
  auto ids = std::make_shared<std::vector<uint64_t>>();
  for (int i = 0; i < list_.Count(); ++i)
    if (list_.Selected(i)) ids->push_back(list_.RowId(i));
  StartRows(std::move(ids), 0, start_generation_);
}

void TCheckEngine::StartRows(std::shared_ptr<const std::vector<uint64_t>> ids, size_t from, uint64_t generation) {
  // An abort since the command was given ends what is left of it.
  if (generation != start_generation_) return;
  if (from == 0) cannot_check_reason_.clear();
  size_t end = std::min(ids->size(), from + kRowsPerTurn);
  {
    TBusy busy(*this);
    TListUpdate update(list_);
    for (size_t k = from; k < end && generation == start_generation_; ++k) {
      int index = list_.IndexOfRowId((*ids)[k]);
      if (index >= 0) StartCheck(index);
    }
  }
  MyTimer();
  if (end < ids->size()) {
    ++user_batches_pending_;
    reactor_.Post([this, alive = std::weak_ptr<bool>(alive_), ids = std::move(ids), end, generation] {
      if (!alive.lock()) return;
      --user_batches_pending_;
      StartRows(ids, end, generation);
    });
  }
}

void TCheckEngine::StartCheck(int index) {
  if (index < 0 || index >= list_.Count()) return;
  const ProxyEntry& entry = list_.Entry(index);
  if (entry.State == csTesting) {
    // A background check is on this row: it becomes the user's, and the display says so.
    auto current = current_check_.find(list_.RowId(index));
    auto check = current == current_check_.end() ? checks_.end() : checks_.find(current->second);
    if (check != checks_.end() && check->second->quiet && !check->second->cancelled && !check->second->finished) {
      check->second->quiet = false;
      --quiet_running_;
      ShowChecking();
    }
    return;
  }
  TBusy busy(*this);
  if (running_checks_ < MaxParallelChecks) {
    StartWorker(index);
  } else if (abort_requested_) {
    list_.SetCheckState(index, CheckStateFromWorking(entry.Working()));
  } else {
    list_.SetCheckState(index, csQueued);
  }
}

std::string TCheckEngine::ComputeOwnAddress(const std::string& proxy_addr) {
  if (Settings().usefixedip) return UnbracketHost(TrimText(Settings().fixedip));
  // Asked once per run of checks: the resolver is not asked again for every row.
  if (running_checks_ == 0) {
    run_addresses_ = LocalAddresses ? LocalAddresses() : LocalMachineAddresses();
    own_ips_.clear();
    for (const std::string& a : run_addresses_)
      if (std::optional<TIpAddress> ip = TIpAddress::Parse(a); ip && ip->IsV6()) own_ips_.push_back(*ip);
  }
  // A proxy reached over IPv6 fetches from our IPv6 address when we have one; it may have
  // no IPv4 route at all.
  std::optional<TIpAddress> proxy = TIpAddress::Parse(proxy_addr);
  if (proxy && proxy->IsV6() && !IN6_IS_ADDR_V4MAPPED(&proxy->V6())) {
    std::string own = PickOwnIpv6Address(run_addresses_);
    if (!own.empty()) return own;
  }
  return PickOwnAddress(run_addresses_);
}

bool TCheckEngine::StartWorker(int index, bool quiet) {
  const std::string addr = list_.Entry(index).Addr;
  const std::string port = list_.Entry(index).Port();
  if (std::string problem = FixedAddressProblem(Settings()); !problem.empty()) {
    // No row of the list can be checked until the setting is mended: said once, and the
    // rest of the command is not started.
    LogLine((quiet ? "Background check: nothing checked: " : "Nothing checked: ") + problem);
    cannot_check_reason_ = std::move(problem);
    list_.SetCheckState(index, CheckStateFromWorking(list_.Entry(index).Working()));
    if (!quiet) DropQueuedRows();
    return false;
  }
  const std::string own = ComputeOwnAddress(addr);
  if (own.empty()) {
    // No address for the proxy to fetch from: a check could only fail.
    cannot_check_reason_ = "this machine has no address for the proxy to reach";
    LogLine("Cannot check " + addr + ": " + cannot_check_reason_);
    list_.SetCheckState(index, CheckStateFromWorking(list_.Entry(index).Working()));
    return false;
  }
  // Without its judging server a check could only end as "No", written over what the proxy
  // earned before: the run stops here instead, every row as it was.
  if (!server_listening_) {
    server_->ClientClass = [] { return std::make_unique<TTcpSrvClient>(); };
    listen_error_ = 0;
    server_->Start(TestAddr, TestPort);
    if (!server_->Listening()) {
      if (listen_error_ == 0) listen_error_ = WSAEADDRNOTAVAIL;
      ++start_generation_;  // the rest of this command is not started either
      return false;
    }
  }
  ++running_checks_;
  if (quiet) ++quiet_running_;
  own_address_ = own;
  if (std::optional<TIpAddress> ip = TIpAddress::Parse(own);
      ip && std::find(own_ips_.begin(), own_ips_.end(), *ip) == own_ips_.end())
    own_ips_.push_back(*ip);
  list_.SetCheckState(index, csTesting);
  if (!quiet) ShowChecking();

  // The URL names the port the server really got (a port "0" is picked by the system).
  std::string server_port = server_->ListeningPort();
  if (server_port.empty()) server_port = TestPort;
  const std::string host = server_port == "80" ? BracketedHost(own) : JoinHostAndPort(own, server_port);

  auto check = std::make_unique<TCheck>();
  check->serial = next_serial_++;
  check->row_id = list_.RowId(index);
  check->addr = addr;
  check->port = port;
  check->own_address = own;
  check->token = MakeToken(addr, check->serial);
  check->quiet = quiet;

  auto worker = std::make_unique<THttpGetBin>();
  worker->Addr = addr;
  worker->Port = port;
  worker->Host = host;
  worker->Path = "http://" + host + "/" + TestPage() + "?" + kCheckTokenParameter + "=" + check->token;
  worker->Referer = check->token;
  ApplyFirewall(*worker, Settings());
  worker->LogPrefix = std::to_string(index);
  worker->ConnectTimeoutMs = ConnectTimeoutMs;
  worker->RunTimeoutMs = RunTimeoutMs;
  worker->Tag = check->serial;
  worker->StartTime = GetTickCount();
  worker->FreeOnTerminate = true;
  worker->OnTerminate = [this, alive = std::weak_ptr<bool>(alive_)](TThread* thread) {
    if (alive.lock()) Getfertig(static_cast<THttpGetBin*>(thread));
  };

  const uint64_t serial = check->serial;
  const uint64_t row_id = check->row_id;
  checks_[serial] = std::move(check);
  current_check_[row_id] = serial;
  try {
    worker->Start();
    worker.release();  // frees itself after its completion
  } catch (const std::exception& e) {
    cannot_check_reason_ = e.what();
    LogLine("Cannot check " + addr + ": " + e.what());
    checks_.erase(serial);
    current_check_.erase(row_id);
    --running_checks_;
    if (quiet) --quiet_running_;
    int row = list_.IndexOfRowId(row_id);
    if (row >= 0) list_.SetCheckState(row, CheckStateFromWorking(list_.Entry(row).Working()));
    StopServerWhenUnused();
    if (!quiet && UserRunning() == 0) ShowIdle();
    return false;
  }
  return true;
}

void TCheckEngine::AbortWorking() {
  if (!abort_enabled_) return;  // nothing is being checked
  TBusy busy(*this);
  abort_requested_ = true;
  abort_enabled_ = false;
  SetStatus("ABORTING...", TCheckAnimation::Aborting);
  DropQueuedRows();
  // Background checks are cut off too; their rows keep what they had.
  for (auto& [serial, check] : checks_)
    if (check->quiet) check->cancelled = true;
  Prompt().Message(std::to_string(server_->ClientCount()));
  // Tunnels are cut with the rest; what their probes then see says nothing of the proxy.
  queued_probes_.clear();
  for (auto& [serial, probe] : probes_) probe.aborted = true;
  // Cut off, the proxies close their side, and each worker completes as aborted.
  server_->AbortClients();
  MyTimer();
}

void TCheckEngine::DropQueuedRows() {
  ++start_generation_;
  TListUpdate update(list_);
  for (int i = 0; i < list_.Count(); ++i)
    if (list_.Entry(i).State == csQueued) list_.SetCheckState(i, CheckStateFromWorking(list_.Entry(i).Working()));
}

// ---------------------------------------------------------------- display

TCheckEngine::TQuietStart TCheckEngine::StartQuietCheck(uint64_t row_id) {
  const int index = list_.IndexOfRowId(row_id);
  if (index < 0) return TQuietStart::kRowUnavailable;
  const CheckState state = list_.Entry(index).State;
  if (state == csTesting || state == csQueued) return TQuietStart::kRowUnavailable;
  if (UserChecking() || running_checks_ >= MaxParallelChecks) return TQuietStart::kBusy;
  if (!ListenQuietly()) return TQuietStart::kCannotCheck;
  TBusy busy(*this);
  if (!StartWorker(index, true)) {
    StopServerWhenUnused();
    return TQuietStart::kCannotCheck;
  }
  MyTimer();
  return TQuietStart::kStarted;
}

bool TCheckEngine::UserChecking() const {
  if (UserRunning() > 0 || user_batches_pending_ > 0 || abort_requested_) return true;
  for (int i = 0; i < list_.Count(); ++i)
    if (list_.Entry(i).State == csQueued) return true;
  return false;
}

bool TCheckEngine::ListenQuietly() {
  // Flagged as listening without a port: a run of the user's could not open it.
  if (server_listening_) return !server_->ListeningPort().empty();
  server_->ClientClass = [] { return std::make_unique<TTcpSrvClient>(); };
  quiet_listen_ = true;
  try {
    server_->Start(TestAddr, TestPort);
  } catch (const std::exception& e) {
    LogLine("Background check: the test server cannot listen on port " + TestPort + ": " + e.what());
  }
  quiet_listen_ = false;
  if (server_->ListeningPort().empty()) return false;
  server_listening_ = true;
  return true;
}

void TCheckEngine::SetStatus(const std::string& text, TCheckAnimation animation) {
  status_text_ = text;
  animation_ = animation;
  Changed();
}

void TCheckEngine::ShowChecking() {
  server_->ClientClass = [] { return std::make_unique<TTcpSrvClient>(); };
  // Tunnel probes may keep the server listening past the idle display of a run: the next
  // run is announced all the same.
  if (!server_listening_ || animation_ == TCheckAnimation::Idle) {
    LogLine("Checking started");
    SetStatus(kStatusChecking, TCheckAnimation::Checking);
  }
  if (!server_listening_) server_->Start(TestAddr, TestPort);
  // Also after a failed listen: the next try comes once every running check is done.
  server_listening_ = true;
  load_list_enabled_ = false;
  abort_enabled_ = true;
  Changed();
}

void TCheckEngine::ShowIdle() {
  LogLine("menu restored");
  abort_requested_ = false;
  load_list_enabled_ = true;
  abort_enabled_ = false;
  SetStatus(kStatusIdle, TCheckAnimation::Idle);
}

void TCheckEngine::MyTimer() {
  int count = 0;
  for (int i = 0; i < list_.Count(); ++i) {
    CheckState state = list_.Entry(i).State;
    if (state == csQueued || state == csTesting) ++count;
  }
  bool changed = count != rest_to_check_;
  rest_to_check_ = count;
  if (count == 0 && animation_ != TCheckAnimation::Idle) {
    ShowIdle();
  } else if (changed) {
    Changed();
  }
}

void TCheckEngine::LogLine(const std::string& text) {
  log_.push_back(text);
  ++log_lines_added_;
  while (log_.size() > static_cast<size_t>(kLogLines)) log_.pop_front();
  if (OnLogLine) OnLogLine(text);
  Changed();
}

std::string ProgramPath() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string("<path of the program>");
}

std::string TCheckEngine::ListeningPort() const {
  return server_->ListeningPort();
}

void TCheckEngine::ListenFailed(int error) {
  listen_error_ = error != 0 ? error : WSAEADDRNOTAVAIL;
  const std::string& port = TestPort;
  // The cause first, then the two ways out: free (or allow) the port, or take another.
  std::string text = "The checker's test server cannot listen on port " + port + ": " + WSocketErrorDesc(error) +
                     ". Nothing was checked; the list is as it was.\n";
  if (error == WSAEACCES) {
    text += "To check proxies, allow this program to open low ports (once: sudo setcap cap_net_bind_service=+ep " +
            ProgramPath() + ")";
  } else {
    text += "To check proxies, stop the program that uses port " + port + " (often a web server)";
  }
  text += ", or let the test server use another port: start with --check-port N.";
  if (quiet_listen_) {
    // Nobody asked for this check: the log says it, no dialog interrupts the user.
    LogLine("Background check: the test server cannot listen on port " + port + ": " + WSocketErrorDesc(error));
    return;
  }
  LogLine("The test server cannot listen on port " + port + ": " + WSocketErrorDesc(error));
  Prompt().Warning(text);
}

// ---------------------------------------------------------------- results

int TCheckEngine::RowOfCheck(const TCheck& check) const {
  int index = list_.IndexOfRowId(check.row_id);
  if (index < 0) return -1;
  const ProxyEntry& entry = list_.Entry(index);
  if (entry.Addr != check.addr || entry.Port() != check.port) return -1;
  auto current = current_check_.find(check.row_id);
  if (current == current_check_.end() || current->second != check.serial) return -1;
  return index;
}

void TCheckEngine::Getfertig(THttpGetBin* worker) {
  TBusy busy(*this);
  // The result and the rows started in its place reach the views as one change.
  TListUpdate update(list_);
  const auto found = checks_.find(worker->Tag);
  const bool quiet = found != checks_.end() && found->second->quiet;
  --running_checks_;
  if (quiet) --quiet_running_;
  // The display follows the user's checks; background checks end unseen unless the
  // display still has to come back to idle.
  auto idle_due = [&] { return UserRunning() < 1 && (!quiet || animation_ != TCheckAnimation::Idle); };
  // The last completion shows the idle display first, which ends an abort: that one
  // completion is judged like any other.
  if (idle_due()) ShowIdle();
  LogLine("Thread finished. " + worker->Addr);
  auto it = checks_.find(worker->Tag);
  if (it != checks_.end()) {
    TCheck& check = *it->second;
    check.finished = true;
    int row = RowOfCheck(check);
    if (row >= 0) {
      WriteResult(row, check, *worker);
      if (check.verdict == TCheck::Verdict::kWorking) QueueProbe(check);
    } else {
      check.verdict = TCheck::Verdict::kDropped;
    }
    // The check is over: a connection of it still open has nothing more to tell, and the
    // proxy must not keep it. Cutting it may finish the check already.
    const uint64_t serial = check.serial;
    const std::string token = check.token;
    server_->CutClientsOf(token, "its check has ended");
    FinishCheck(serial);
  }
  // Whether or not the row is still there, its slot is free again.
  StartQueuedRows();
  StopServerWhenUnused();
  if (idle_due()) ShowIdle();
  MyTimer();
}

void TCheckEngine::WriteResult(int index, TCheck& check, const THttpGetBin& worker) {
  TListUpdate update(list_);
  if (check.quiet) {
    // A background check writes nothing when the user aborted checking, nor a failure
    // while no check has shown lately that this machine can check at all: offline, or
    // unreachable for the proxies, it would fail every proxy of the list.
    std::string held;
    if (check.cancelled || abort_requested_) {
      held = "checking was aborted";
    } else if (!CheckFailureReason(worker, banner_).empty() &&
               (last_working_at_ < 0 || GetTickCount() - last_working_at_ > kCheckingProvenMs)) {
      held = "it failed, but no check has found a working proxy lately; the fault may be this machine's";
    }
    if (!held.empty()) {
      list_.SetCheckState(index, CheckStateFromWorking(list_.Entry(index).Working()));
      check.verdict = TCheck::Verdict::kHeld;
      check.reason = held;
      return;
    }
  }
  list_.SetCheckState(index, csWorking);
  const std::string stamp = FormatLastTest(std::chrono::system_clock::now());
  list_.SetSubItem(index, siLastTest, stamp);
  list_.SetSubItem(index, siSpeed, FormatSpeed(std::chrono::milliseconds(GetTickCount() - worker.StartTime)));
  if (abort_requested_) {
    list_.SetSubItem(index, siAnonymous, "Test ABORTED");
    list_.SetCheckState(index, csUntested);
    check.verdict = TCheck::Verdict::kAborted;
    ++tally_.aborted;
    return;
  }
  check.reason = CheckFailureReason(worker, banner_);
  if (check.reason.empty()) {
    // "Anonymous" is what the judging server's clients found; FinishCheck replaces an earlier
    // verdict when nothing of this check could be judged.
    list_.SetSubItem(index, siWorking, "Yes");
    list_.SetVerified(index, stamp);
    check.verdict = TCheck::Verdict::kWorking;
    ++tally_.working;
    last_working_at_ = GetTickCount();
  } else {
    list_.SetCheckState(index, csInvalid);
    list_.SetSubItem(index, siWorking, "No");
    list_.SetSubItem(index, siAnonymous, "-");
    list_.SetVerified(index, stamp);
    check.verdict = TCheck::Verdict::kFailed;
    ++tally_.failed;
    if (OnCheckFailed) OnCheckFailed(check.row_id, check.reason);
  }
}

void TCheckEngine::StartQueuedRows() {
  TListUpdate update(list_);
  for (int j = 0; j < list_.Count(); ++j) {
    if (list_.Entry(j).State != csQueued) continue;
    if (running_checks_ < MaxParallelChecks) {
      StartCheck(j);
    } else if (abort_requested_) {
      list_.SetCheckState(j, CheckStateFromWorking(list_.Entry(j).Working()));
    } else {
      break;
    }
  }
}

TCheckEngine::TCheck* TCheckEngine::CheckOfClient(const TTcpSrvClient& client) const {
  // The URL's token first: a proxy may drop or rewrite the Referer, but not the URL it
  // fetches. The Referer still ties what proxies that strip queries forward.
  for (const std::string& token : {client.PathToken, TrimText(client.RefererAddr)}) {
    if (token.empty()) continue;
    auto it = checks_.find(SerialOfToken(token));
    if (it != checks_.end() && it->second->token == token) return it->second.get();
  }
  return nullptr;
}

void TCheckEngine::ClientEnded(TTcpSrvClient& client) {
  TCheck* found = CheckOfClient(client);
  // A client that carries no token of ours, or one of a check long done: nothing to match.
  if (found == nullptr) return;
  TBusy busy(*this);
  TCheck& check = *found;
  check.client_seen = true;
  // Any connection of the check that showed the address makes the proxy "NO".
  check.anonymous = check.anonymous && client.IsAnonymous;
  check.judged = check.judged || (client.HeadComplete && !client.IsAborted);
  check.client_aborted = check.client_aborted || client.IsAborted;
  if (check.leak_line.empty()) check.leak_line = client.LeakLine;
  if (check.announce_line.empty()) check.announce_line = client.AnnounceLine;
  if (check.cut_reason.empty()) check.cut_reason = client.CutReason;
  int row = RowOfCheck(check);
  // Written before the completion as a rule; after it only onto a working result.
  if (row >= 0 && !check.cancelled && (!check.finished || check.verdict == TCheck::Verdict::kWorking)) {
    list_.SetSubItem(row, siAnonymous, AnonymityText(check));
  }
}

std::string TCheckEngine::AnonymityText(const TCheck& check) {
  if (check.client_aborted) return "Test aborted";
  // A line that named the user is a verdict however little came; "YES" needs every line.
  if (!check.anonymous) return "NO";
  return check.judged ? "YES" : kAnonymityUnknown;
}

void TCheckEngine::FinishCheck(uint64_t serial) {
  auto it = checks_.find(serial);
  if (it == checks_.end()) return;
  const TCheck& check = *it->second;
  const std::string who = JoinHostAndPort(check.addr, check.port);
  switch (check.verdict) {
    case TCheck::Verdict::kWorking:
      // A working proxy whose request was not judged whole loses any earlier verdict.
      if (!check.client_aborted && check.anonymous && !check.judged) {
        int row = RowOfCheck(check);
        if (row >= 0) list_.SetSubItem(row, siAnonymous, kAnonymityUnknown);
      }
      if (!check.client_seen) {
        LogLine(who + " works; anonymity unknown: no request with this check's token reached the test server");
      } else if (!check.anonymous) {
        LogLine(who + " is transparent: your address was seen in \"" + check.leak_line + "\"");
      } else if (check.client_aborted) {
        LogLine(who + " works; anonymity unknown: its test was aborted");
      } else if (!check.judged) {
        LogLine(who + " works; anonymity unknown: its request head did not reach the test server whole" +
                (check.cut_reason.empty() ? std::string() : " (cut off: " + check.cut_reason + ")"));
      } else if (!check.announce_line.empty()) {
        LogLine(who + " is anonymous: it hides your address but announces itself in \"" + check.announce_line + "\"");
      } else {
        LogLine(who + " is elite: neither your address nor a proxy header was seen");
      }
      if (check.judged && check.anonymous && !check.client_aborted) ++tally_.anonymous;
      break;
    case TCheck::Verdict::kFailed:
      LogLine(who + " does not work: " + check.reason);
      break;
    case TCheck::Verdict::kAborted:
      LogLine(who + ": test aborted");
      break;
    case TCheck::Verdict::kHeld:
      LogLine(who + ": background check, nothing written: " + check.reason);
      break;
    case TCheck::Verdict::kDropped:
    case TCheck::Verdict::kPending:
      LogLine(who + ": result dropped, the row was changed or removed during its check");
      break;
  }
  auto current = current_check_.find(check.row_id);
  if (current != current_check_.end() && current->second == serial) current_check_.erase(current);
  checks_.erase(it);
}

// ---------------------------------------------------------------- tunnel probes

void TCheckEngine::QueueProbe(const TCheck& check) {
  if (!ProbeTunnels) return;
  auto same = [&](const TProbe& p) { return p.addr == check.addr && p.port == check.port; };
  // Two rows of one proxy, or a new check while the last probe still runs: one probe.
  if (std::any_of(queued_probes_.begin(), queued_probes_.end(), same)) return;
  for (const auto& [serial, probe] : probes_)
    if (same(probe)) return;
  queued_probes_.push_back(TProbe{check.addr, check.port, check.own_address, false, {}});
  StartQueuedProbes();
}

void TCheckEngine::StartQueuedProbes() {
  const size_t slots = static_cast<size_t>(std::max(1, MaxParallelProbes));
  while (probes_.size() < slots && !queued_probes_.empty()) {
    TProbe probe = std::move(queued_probes_.front());
    queued_probes_.pop_front();
    StartProbe(std::move(probe));
  }
}

void TCheckEngine::StartProbe(TProbe probe) {
  const std::string who = JoinHostAndPort(probe.addr, probe.port);
  const std::string server_port = server_->ListeningPort();
  if (server_port.empty()) {
    LogLine(who + ": tunnel not probed, the test server is not listening");
    return;
  }
  auto worker = std::make_unique<TTunnelProbe>();
  worker->Addr = probe.addr;
  worker->Port = probe.port;
  worker->Host = JoinHostAndPort(probe.own_address, server_port);
  probe.to_port = server_port;
  ApplyFirewall(*worker, Settings());
  worker->ConnectTimeoutMs = ConnectTimeoutMs;
  worker->RunTimeoutMs = RunTimeoutMs;
  worker->Tag = next_probe_serial_++;
  worker->FreeOnTerminate = true;
  worker->OnTerminate = [this, alive = std::weak_ptr<bool>(alive_)](TThread* thread) {
    if (alive.lock()) ProbeDone(static_cast<THttpGetBin*>(thread));
  };
  const uint64_t serial = worker->Tag;
  probes_[serial] = std::move(probe);
  try {
    worker->Start();
    worker.release();  // frees itself after its completion
  } catch (const std::exception& e) {
    LogLine(who + ": tunnel not probed: " + e.what());
    probes_.erase(serial);
  }
}

void TCheckEngine::ProbeDone(THttpGetBin* worker) {
  auto it = probes_.find(worker->Tag);
  if (it == probes_.end()) return;
  const TProbe probe = std::move(it->second);
  probes_.erase(it);
  const std::string who = JoinHostAndPort(probe.addr, probe.port);
  if (probe.aborted) {
    LogLine(who + ": tunnel probe aborted");
  } else if (std::string reason = TunnelRefusalReason(*worker, banner_); reason.empty()) {
    if (Refusals) Refusals->Clear(probe.addr, probe.port, probe.to_port);
    ++tally_.tunnelling;
    LogLine(who + " can tunnel");
  } else if (RefusesEveryTunnel(*worker)) {
    if (Refusals) Refusals->Add(probe.addr, probe.port);
    ++tally_.refusing;
    LogLine(who + " refuses tunnels: " + reason);
  } else {
    // Its refusal of the test server's port says nothing of the ports browsers tunnel to.
    if (Refusals) Refusals->Add(probe.addr, probe.port, probe.to_port);
    ++tally_.refusing;
    LogLine(who + " refuses tunnels to port " + probe.to_port + ": " + reason);
  }
  StartQueuedProbes();
  StopServerWhenUnused();
}

void TCheckEngine::StopServerWhenUnused() {
  if (!server_listening_ || running_checks_ > 0 || !probes_.empty() || !queued_probes_.empty()) return;
  server_->Stop();
  server_listening_ = false;
  // Nobody is checked any more: whoever is still connected is nobody's check.
  server_->CutClients("the run is over");
}

}  // namespace mk
