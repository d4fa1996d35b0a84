#include "engine/proxy_chooser.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>

#include "common/line_list.h"
#include "common/random.h"
#include "common/settings.h"
#include "common/text_fields.h"
#include "net/ip_address.h"
#include "proxylist/time_texts.h"

namespace mk {
namespace {

// A usable port: the whole text a number from 1 to 65535.
bool IsPort(const std::string& text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value > 0 && value <= 65535;
}

}  // namespace

TProxyChooser::TProxyChooser(const Published<ProxyRows>& proxy_rows, const TTunnelRefusals& tunnel_refusals,
                             std::function<void(const std::string& line)> route_log)
    : proxy_rows_(proxy_rows.Share()), tunnel_refusals_(tunnel_refusals), route_log_(std::move(route_log)) {}

std::string TProxyChooser::LastHost() const {
  std::lock_guard lock(last_host_mutex_);
  return last_host_;
}

bool TProxyChooser::Pick(std::string& host, std::string& port, TProxyUse use, const THopSet& avoid, int64_t now,
                         const TSiteWish& site) {
  host.clear();
  port.clear();
  const auto settings = SettingsSnapshot().Get();
  if (settings->speed_mode == spSelection) {
    // "host:port", or "[v6]:port": an IPv6 address's own colons are no field separators.
    if (!SplitHostAndPort(settings->selectionproxy, host, port)) {
      host = TextField(settings->selectionproxy, ':', 0);
      port = TextField(settings->selectionproxy, ':', 1);
    }
    if (port.empty()) port = "8080";
    // The user named this proxy: it is taken as written, whatever the checks said of it.
    if (settings->anononly)
      route_log_("connect through the fixed proxy " + JoinHostAndPort(host, port) +
                 " (your own choice: \"anonymous proxies only\" is not applied to it)");
    return true;
  }

  const auto rows = proxy_rows_.Get();
  // Taken once: every row of this choice is judged against the same set.
  const auto refusals = use.tunnel ? tunnel_refusals_.Snapshot() : nullptr;
  auto refuses_tunnels = [&](const ProxyEntry& row) {
    return refusals && TTunnelRefusals::Refuses(*refusals, row.Addr, row.Port(), use.to_port);
  };
  // A retry never goes back to a hop that already failed its request.
  auto avoided = [&](const ProxyEntry& row) {
    return !avoid.empty() && std::find(avoid.begin(), avoid.end(), row.Addr + ":" + row.Port()) != avoid.end();
  };
  if (settings->speed_mode == spFastest) {
    // The fastest: by what use measured where it measured something, else by the checked
    // "Speed" (fixed width, so its text order is duration order).
    std::vector<const ProxyEntry*> timed;
    std::vector<int64_t> checked_ms;
    std::vector<std::string> keys;
    for (const ProxyEntry& row : *rows) {
      if (row.Working() == "No" || refuses_tunnels(row) || avoided(row)) continue;
      if (settings->anononly && row.Anonymous() != "YES") continue;
      auto speed = ParseSpeed(row.Speed());
      if (!speed) continue;
      timed.push_back(&row);
      checked_ms.push_back(static_cast<int64_t>(speed->count()) * 1000);
      keys.push_back(TProxyHealth::Key(row.Addr, row.Port()));
    }
    if (!timed.empty()) {
      const auto standings = health_.Standings(keys, now);
      const bool any_usable = std::any_of(standings.begin(), standings.end(),
                                          [](const TProxyStanding& s) { return s.penalised_for_ms == 0; });
      auto figure = [&](size_t i) {
        return standings[i].first_byte_ms >= 0 ? standings[i].first_byte_ms : checked_ms[i];
      };
      auto text_key = [&](size_t i) { return timed[i]->Speed() + '\t' + timed[i]->Addr + '\t' + timed[i]->Port(); };
      auto better = [&](size_t a, size_t b) {
        if (!any_usable && standings[a].penalised_for_ms != standings[b].penalised_for_ms)
          return standings[a].penalised_for_ms < standings[b].penalised_for_ms;
        if (figure(a) != figure(b)) return figure(a) < figure(b);
        return CompareTextNoCase(text_key(a), text_key(b)) < 0;
      };
      std::optional<size_t> best;
      for (size_t i = 0; i < timed.size(); ++i) {
        if (any_usable && standings[i].penalised_for_ms > 0) continue;
        if (!best || better(i, *best)) best = i;
      }
      host = timed[*best]->Addr;
      port = timed[*best]->Port();
      return true;
    }
  }

  const double fast_limit = settings->fasttime;
  std::vector<const ProxyEntry*> candidates;
  std::vector<bool> own_fresh;
  // A verdict counts as fresh only when this agent's own checker made it within
  // recheck_age: an old one may no longer hold (a proxy that turned to block pages answers
  // fast, and use alone cannot tell its page from the site's), and a list's recent "Yes"
  // may never have held. Once a few proxies that could serve carry one, only they are
  // chosen; until then the others still serve, with held answers and retries.
  const std::vector<int64_t> checked_at = settings->recheck_age > 0 ? CheckedAt(rows) : std::vector<int64_t>{};
  const int64_t wall_now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto fresh = [&](const ProxyEntry& row) {
    const size_t i = static_cast<size_t>(&row - rows->data());
    if (i >= checked_at.size() || checked_at[i] == INT64_MIN || row.Working() != "Yes") return false;
    const int64_t age = wall_now - checked_at[i];
    return age > -60 && age < settings->recheck_age;
  };
  for (const ProxyEntry& row : *rows) {
    if (row.Working() == "No" || !IsPort(row.Port()) || refuses_tunnels(row) || avoided(row)) continue;
    if (settings->anononly && row.Anonymous() != "YES") continue;
    if (settings->speed_mode != spRandom) {
      auto speed = ParseSpeed(row.Speed());
      if (!speed || static_cast<double>(speed->count()) > fast_limit) continue;
    }
    candidates.push_back(&row);
    own_fresh.push_back(!checked_at.empty() && fresh(row));
  }
  if (std::count(own_fresh.begin(), own_fresh.end(), true) >= kMinOwnVerdicts) {
    size_t kept = 0;
    for (size_t i = 0; i < candidates.size(); ++i)
      if (own_fresh[i]) candidates[kept++] = candidates[i];
    candidates.resize(kept);
  }
  auto key_of = [](const ProxyEntry* row) { return row->Addr + ":" + row->Port(); };
  std::vector<std::string> keys;
  for (const ProxyEntry* row : candidates) keys.push_back(TProxyHealth::Key(row->Addr, row->Port()));

  // The site's own exit again, while it serves: not penalised, and not so slow that
  // another candidate may well answer in a fraction of its time (one not measured yet, or
  // measured so): a site is held to its address, not to a proxy that makes pages crawl.
  std::string leaving;  // the site's exit, given up: another one, if any can serve
  if (!site.keep.empty()) {
    const auto standings = health_.Standings(keys, now);
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (key_of(candidates[i]) != site.keep) continue;
      const TProxyStanding& held = standings[i];
      bool crawls = false;
      if (held.first_byte_ms > kSlowSiteExitMs)
        for (size_t j = 0; j < standings.size() && !crawls; ++j)
          crawls = j != i && standings[j].penalised_for_ms == 0 &&
                   (standings[j].first_byte_ms < 0 || standings[j].first_byte_ms * 4 < held.first_byte_ms);
      if (held.penalised_for_ms > 0 || crawls) {
        leaving = site.keep;
        break;
      }
      host = candidates[i]->Addr;
      port = candidates[i]->Port();
      route_log_("connect through " + JoinHostAndPort(host, port) + " (the site's exit)");
      return true;
    }
  }
  // Another site's exit, or the one the site leaves, only when nothing else can serve.
  auto keep_unless = [&](auto&& unwanted) {
    if (std::all_of(candidates.begin(), candidates.end(), unwanted)) return;
    size_t kept = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (unwanted(candidates[i])) continue;
      candidates[kept] = candidates[i];
      keys[kept++] = keys[i];
    }
    candidates.resize(kept);
    keys.resize(kept);
  };
  if (!leaving.empty()) keep_unless([&](const ProxyEntry* row) { return key_of(row) == leaving; });
  if (!site.shun.empty())
    keep_unless([&](const ProxyEntry* row) {
      return std::find(site.shun.begin(), site.shun.end(), key_of(row)) != site.shun.end();
    });

  if (candidates.empty()) return false;
  const auto standings = health_.Standings(keys, now);
  // The host used last is no rule but a tie-breaker: one value shared by every session,
  // it spreads requests over proxies that are about as good, and never makes a request
  // take a slower proxy, or a less private route, for it.
  std::vector<bool> at_last_host(candidates.size(), false);
  {
    std::lock_guard lock(last_host_mutex_);
    for (size_t i = 0; i < candidates.size(); ++i) at_last_host[i] = candidates[i]->Addr == last_host_;
  }
  const size_t index = ChooseProxyIndex(standings, at_last_host, [] {
    constexpr int kSteps = 1 << 30;
    return static_cast<double>(Random(kSteps)) / kSteps;
  });
  host = candidates[index]->Addr;
  port = candidates[index]->Port();
  {
    std::lock_guard lock(last_host_mutex_);
    last_host_ = host;
  }
  if (standings[index].penalised_for_ms > 0)
    route_log_("every proxy that could serve is penalised: " + JoinHostAndPort(host, port) + " is back first, in " +
               std::to_string((standings[index].penalised_for_ms + 999) / 1000) + " s");
  route_log_("connect through " + JoinHostAndPort(host, port));
  return true;
}

std::vector<int64_t> TProxyChooser::CheckedAt(const std::shared_ptr<const ProxyRows>& rows) {
  std::lock_guard lock(checked_at_mutex_);
  if (checked_at_rows_ != rows) {
    checked_at_.assign(rows->size(), INT64_MIN);
    for (size_t i = 0; i < rows->size(); ++i)
      if (auto tested = ParseLastTest((*rows)[i].Verified))
        checked_at_[i] = std::chrono::duration_cast<std::chrono::seconds>(tested->time_since_epoch()).count();
    checked_at_rows_ = rows;
  }
  return checked_at_;
}

}  // namespace mk
