#include "engine/session_watch.h"

#include "common/settings.h"
#include "engine/proxy_server.h"
#include "engine/session_front.h"

namespace mk {

int64_t RoundHalfEvenSeconds(int64_t ms) {
  int64_t seconds = ms / 1000;
  const int64_t rest = ms % 1000;
  if (rest > 500 || (rest == 500 && seconds % 2 != 0)) ++seconds;
  return seconds;
}

TSessionVerdict JudgeSession(const TSessionSample& session, int64_t now, int anyrec_true, int anyrec_false) {
  TSessionVerdict verdict;
  // A browser side that has closed (-1) or an upstream never used has no idle time.
  verdict.idle_ms = session.last_activity > 0 ? now - session.last_activity : -1;
  if (verdict.idle_ms < -1) verdict.idle_ms = 0;  // activity noted after `now` was taken
  verdict.overview_line = session.counted;
  verdict.retry = session.retry_pending;
  // A session about to be retried gets a fresh route: its old silence does not count.
  const int64_t idle = verdict.retry ? -1 : verdict.idle_ms;
  if (idle != -1) {
    const int limit = session.upstream_answered ? anyrec_true : anyrec_false;
    verdict.idle_close = RoundHalfEvenSeconds(idle) > limit;
  }
  return verdict;
}

bool IsCountedSession(const TProxyClient* client) {
  // Only the session front routes, retries and times out; other session classes are
  // never counted.
  const auto* session = dynamic_cast<const TNew*>(client);
  return session != nullptr && session->Counted.load();
}

std::vector<std::string> TSessionWatch::Tick(int64_t now) const {
  std::vector<std::string> overview;
  if (listener_ == nullptr) return overview;
  const TSettings& settings = Settings();
  listener_->ForEachClient([&](TProxyClient* client) {
    auto* session = dynamic_cast<TNew*>(client);
    if (session == nullptr) return;
    TSessionSample sample;
    sample.client_number = session->ClientNumber.load();
    sample.last_activity = session->LastActivity.load();
    sample.upstream_answered = session->UpstreamAnswered.load();
    sample.counted = session->Counted.load();
    sample.retry_pending = session->RetryPending.load();
    const TSessionVerdict verdict = JudgeSession(sample, now, settings.anyrec_true, settings.anyrec_false);

    if (verdict.overview_line)
      overview.push_back("[" + std::to_string(sample.client_number) + "] " + std::to_string(verdict.idle_ms) +
                         " ms idle, " + (sample.upstream_answered ? "answered" : "no answer yet"));
    // Both requests run on the session's own loop, where its sockets live. Each checks
    // there that it still applies: a tick may see a session again before an earlier
    // request has run, and upstream bytes may arrive in between. A session that has ended
    // meanwhile takes no more posts, so neither runs on a session that is gone.
    if (verdict.retry) {
      const std::string number = std::to_string(sample.client_number);
      session->PostToSession([session, number] {
        if (!session->RetryPending) return;
        session->ResetForRetry();
        session->RouteRequest(number);
      });
    }
    if (verdict.idle_close) {
      const int64_t seen = sample.last_activity;
      session->PostToSession([session, seen] {
        if (session->LastActivity.load() == seen) session->IdleClose();
      });
    }
  });
  return overview;
}

std::string TSessionWatch::PhaseCounts() const {
  constexpr int kPhases = static_cast<int>(TSessionPhase::kClosing) + 1;
  int counts[kPhases] = {};
  if (listener_ != nullptr)
    listener_->ForEachClient([&](TProxyClient* client) {
      if (const auto* session = dynamic_cast<const TNew*>(client)) ++counts[static_cast<int>(session->Phase())];
    });
  std::string text;
  for (int phase = 0; phase < kPhases; ++phase) {
    if (counts[phase] == 0) continue;
    if (!text.empty()) text += ", ";
    text += std::string(SessionPhaseName(static_cast<TSessionPhase>(phase))) + " " + std::to_string(counts[phase]);
  }
  return text.empty() ? "none" : text;
}

int TSessionWatch::SocksSessions() const {
  int socks = 0;
  if (listener_ != nullptr)
    listener_->ForEachClient([&](TProxyClient* client) {
      if (const auto* session = dynamic_cast<const TNew*>(client); session && session->SpeaksSocks) ++socks;
    });
  return socks;
}

int TSessionWatch::CountedSessions() const {
  int counted = 0;
  if (listener_ != nullptr)
    listener_->ForEachClient([&](TProxyClient* client) {
      if (IsCountedSession(client)) ++counted;
    });
  return counted;
}

}  // namespace mk
