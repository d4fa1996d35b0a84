#pragma once

// The console as the engine reaches it (TConsoleService): the pages by path, the metrics,
// the stylesheet and script, and the changes, which are posted to the app thread. Runs on
// the sessions' threads and reads only the published view and the request log.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/console/console_requests.h"
#include "app/console/console_view.h"
#include "common/snapshot.h"
#include "engine/console_door.h"

namespace mk {

// A change the console asks of the agent, carried out on the app thread.
struct TConsoleAction {
  enum class Kind { kMode, kAnswer, kCheck, kAddProxies };
  Kind kind = Kind::kMode;
  // The mode's short name, the answer ("yes", "once", "no"), or the proxies as text in
  // any form a pasted list takes.
  std::string value;
  uint64_t question = 0;  // the question answered
  uint64_t number = 0;    // counts the console's changes; the view says which was done last
};

// 32 hexadecimal digits from the kernel's random source, made once per run.
std::string MakeConsoleToken();

class TConsolePages : public TConsoleService {
 public:
  // `carry` posts an action to the app thread (and must not wait for it).
  TConsolePages(std::string token, std::shared_ptr<TConsoleRequests> requests,
                std::function<void(const TConsoleAction&)> carry);

  const std::string& Token() const override { return token_; }
  std::string Answer(const TConsoleRequest& request, TConsoleVerdict verdict) override;

  // ---- the app thread
  void Publish(TConsoleView view) { view_.Set(std::move(view)); }
  // A page or the metrics were asked for within `within_ms` (the view is kept fresh then).
  bool ViewedWithin(int64_t now, int64_t within_ms) const;

 private:
  std::string Page(const TConsoleRequest& request, bool head_only);
  std::string Change(const TConsoleRequest& request);

  const std::string token_;
  Published<TConsoleView> view_;
  std::shared_ptr<TConsoleRequests> requests_;
  std::function<void(const TConsoleAction&)> carry_;
  std::atomic<uint64_t> actions_asked_{0};
  std::atomic<int64_t> viewed_at_{-1};
};

// The whole response of a console page: no caching, the content security policy that
// keeps the page out of frames and off other origins' resources, no cookies.
std::string ConsoleResponse(std::string_view status, std::string_view content_type, std::string_view body,
                            bool head_only = false, std::string_view extra_fields = {});

}  // namespace mk
