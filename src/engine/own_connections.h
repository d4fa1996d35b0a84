#pragma once

#include <sys/socket.h>

namespace mk {

// This process's live upstream connections, by both their ends. A connection that arrives
// from the local end of one of them, at its remote end, is this process talking to
// itself: a request that went out and came back in, which would go out again, and again,
// until descriptors ran out. Both ends count: the kernel gives one local port to several
// connections with different remote ends, so the local end alone would take a browser's
// connection for a loop now and then. Ends of either family; an IPv4-mapped end is its
// IPv4 address, since a dual-stack listener sees an IPv4 connection in that form. Shared
// by every session thread; the set stays as small as the number of open upstream
// connections.
void RegisterOwnConnection(const sockaddr_storage& local_end, const sockaddr_storage& remote_end);
void ForgetOwnConnection(const sockaddr_storage& local_end, const sockaddr_storage& remote_end);
// `peer` and `local` are the two ends of an accepted connection, as seen by the acceptor.
bool IsOwnConnection(const sockaddr_storage& peer, const sockaddr_storage& local);
// Whether any connection is registered: without one, an accepted connection needs no look.
bool AnyOwnConnection();
// The two ends of a connected socket; false when it has them not (yet).
bool EndsOf(int fd, sockaddr_storage& local_end, sockaddr_storage& remote_end);

}  // namespace mk
