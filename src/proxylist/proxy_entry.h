#pragma once

#include <array>
#include <string>

namespace mk {

// What the last check found for a row; the value is the legend picture's index.
enum CheckState {
  csUntested = -1,  // never checked, result reset, or check aborted
  csTesting = 0,
  csWorking = 1,
  csInvalid = 2,
  csQueued = 3,
};

// Indices of a row's sub-items, in column order after "Addr".
enum ProxySubItem { siPort = 0, siLastTest = 1, siWorking = 2, siAnonymous = 3, siSpeed = 4 };
inline constexpr int kProxySubItemCount = 5;

// Column captions in display order; the first is the row caption "Addr".
inline constexpr std::array<const char*, kProxySubItemCount + 1> kProxyColumnCaptions = {
    "Addr", "Port", "Last test", "Working", "Anonymous", "Speed"};

// One public HTTP proxy of the list. All values are texts as typed, loaded or written by
// the checker; nothing is trimmed or validated here.
struct ProxyEntry {
  std::string Addr;
  std::array<std::string, kProxySubItemCount> SubItems;  // by ProxySubItem
  CheckState State = csUntested;
  // When this agent's own checker last judged the row, in the "Last test" form; empty for a
  // verdict that came with a list file, the clipboard or a service. Only an own verdict
  // can make a row fresh: a downloaded list's recent times may hide block pages.
  std::string Verified = {};

  bool OwnVerdict() const { return !Verified.empty(); }
  const std::string& Port() const { return SubItems[siPort]; }
  const std::string& LastTest() const { return SubItems[siLastTest]; }
  const std::string& Working() const { return SubItems[siWorking]; }
  const std::string& Anonymous() const { return SubItems[siAnonymous]; }
  const std::string& Speed() const { return SubItems[siSpeed]; }

  friend bool operator==(const ProxyEntry&, const ProxyEntry&) = default;
};

// The state a row takes from its "Working" text: only the exact words count.
inline CheckState CheckStateFromWorking(const std::string& working) {
  if (working == "Yes") return csWorking;
  if (working == "No") return csInvalid;
  return csUntested;
}

}  // namespace mk
