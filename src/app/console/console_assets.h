#pragma once

// The console's one stylesheet and one script, served by the agent itself: a page needs
// nothing from elsewhere.

namespace mk {

extern const char* const kConsoleStylesheet;
// Only live updates: every page works without it.
extern const char* const kConsoleScript;

}  // namespace mk
