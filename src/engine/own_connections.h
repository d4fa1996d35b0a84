#pragma once

#include <netinet/in.h>

namespace mk {

// The local ends of this process's live upstream connections. A connection that arrives
// from one of them is this process talking to itself: a request that went out and came
// back in, which would go out again, and again, until descriptors ran out. Shared by every
// session thread; the set stays as small as the number of open upstream connections.
void RegisterOwnConnection(const sockaddr_in& local_end);
void ForgetOwnConnection(const sockaddr_in& local_end);
bool IsOwnConnection(const sockaddr_in& peer);
// The local end of a connected (or connecting) socket; false when it has none.
bool LocalEndOf(int fd, sockaddr_in& local_end);

}  // namespace mk
