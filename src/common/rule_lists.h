#pragma once

#include "common/line_list.h"
#include "common/snapshot.h"

namespace mk {

// The rule lists as the sessions see them: the app thread owns and edits the lists and
// publishes a copy whole after each change.
Published<TLineList>& PublishedAllowedClients();
Published<TLineList>& PublishedBlockedDestinations();

}  // namespace mk
