#pragma once

#include "common/line_list.h"
#include "common/snapshot.h"

namespace mk {

// The rule lists as the sessions see them: the app thread owns and edits the lists and
// publishes a copy whole after each change.
Published<TLineList>& PublishedAllowedClients();
Published<TLineList>& PublishedBlockedDestinations();

// The relay nodes as the last node-list download gave them, one row each; replaced whole
// by the app thread, read by sessions.
Published<TLineList>& PublishedNodeList();

}  // namespace mk
