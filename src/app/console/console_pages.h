#pragma once

// The console's pages as HTML documents, from a published view. Readable without
// JavaScript: every change is a form that POSTs with the token; the one script only
// refreshes the part marked live.

#include <string>
#include <vector>

#include "app/console/console_view.h"

namespace mk {

// What every page needs besides the view.
struct TPageFrame {
  std::string token;
  // A change was asked for and is not yet seen in the view: the page says so and reloads
  // itself shortly.
  bool change_pending = false;
};

std::string StatusPage(const TConsoleView& view, const TPageFrame& frame);
std::string ProxiesPage(const TConsoleView& view, const TPageFrame& frame);
std::string NodesPage(const TConsoleView& view, const TPageFrame& frame);
// `lines`: the access lines, oldest first; only those containing `filter` are shown,
// newest first.
std::string RequestsPage(const std::vector<std::string>& lines, const std::string& filter, const TPageFrame& frame);
std::string CookiesPage(const TConsoleView& view, const TPageFrame& frame);
std::string SettingsPage(const TConsoleView& view, const TPageFrame& frame);

// The surf mode's short name, as forms and metrics spell it ("direct", "murkel", "super").
const char* SurfModeShortName(int mode);

}  // namespace mk
