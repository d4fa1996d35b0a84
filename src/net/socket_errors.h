#pragma once

#include <string>

namespace mk {

// Socket errors are reported everywhere in the Windows Sockets numbering (10004..11004),
// SOCKS negotiation errors as 20001..20017; callers compare against these numbers.
enum WSocketError : int {
  WSAEINTR = 10004,
  WSAEBADF = 10009,
  WSAEACCES = 10013,
  WSAEFAULT = 10014,
  WSAEINVAL = 10022,
  WSAEMFILE = 10024,
  WSAEWOULDBLOCK = 10035,
  WSAEINPROGRESS = 10036,
  WSAEALREADY = 10037,
  WSAENOTSOCK = 10038,
  WSAEDESTADDRREQ = 10039,
  WSAEMSGSIZE = 10040,
  WSAEPROTOTYPE = 10041,
  WSAENOPROTOOPT = 10042,
  WSAEPROTONOSUPPORT = 10043,
  WSAESOCKTNOSUPPORT = 10044,
  WSAEOPNOTSUPP = 10045,
  WSAEPFNOSUPPORT = 10046,
  WSAEAFNOSUPPORT = 10047,
  WSAEADDRINUSE = 10048,
  WSAEADDRNOTAVAIL = 10049,
  WSAENETDOWN = 10050,
  WSAENETUNREACH = 10051,
  WSAENETRESET = 10052,
  WSAECONNABORTED = 10053,
  WSAECONNRESET = 10054,
  WSAENOBUFS = 10055,
  WSAEISCONN = 10056,
  WSAENOTCONN = 10057,
  WSAESHUTDOWN = 10058,
  WSAETOOMANYREFS = 10059,
  WSAETIMEDOUT = 10060,
  WSAECONNREFUSED = 10061,
  WSAELOOP = 10062,
  WSAENAMETOOLONG = 10063,
  WSAEHOSTDOWN = 10064,
  WSAEHOSTUNREACH = 10065,
  WSAENOTEMPTY = 10066,
  WSAEPROCLIM = 10067,
  WSAEUSERS = 10068,
  WSAEDQUOT = 10069,
  WSAESTALE = 10070,
  WSAEREMOTE = 10071,
  WSASYSNOTREADY = 10091,
  WSAVERNOTSUPPORTED = 10092,
  WSANOTINITIALISED = 10093,
  WSAHOST_NOT_FOUND = 11001,
  WSATRY_AGAIN = 11002,
  WSANO_RECOVERY = 11003,
  WSANO_DATA = 11004,
};

// SOCKS negotiation errors.
enum SocksError : int {
  socksProtocolError = 20001,  // more than two bytes as the authentication reply
  socksVersionError = 20002,
  socksAuthMethodError = 20003,
  socksGeneralFailure = 20004,
  socksConnectionNotAllowed = 20005,
  socksNetworkUnreachable = 20006,
  socksHostUnreachable = 20007,
  socksConnectionRefused = 20008,
  socksTtlExpired = 20009,
  socksUnknownCommand = 20010,
  socksUnknownAddressType = 20011,
  socksUnassignedError = 20012,
  socksInternalError = 20013,
  socksDataReceiveError = 20014,
  socksAuthenticationFailed = 20015,
  socksRejectedOrFailed = 20016,
  socksHostResolutionFailed = 20017,
};

// Failures of the TLS stage of a node link.
enum TlsError : int {
  tlsHandshakeFailed = 20101,  // no TLS 1.3 session came about
  tlsPinMismatch = 20102,      // the peer's key is not the one it published
  tlsRecordError = 20103,      // a record that does not decrypt: the stream was altered
  tlsStreamCut = 20104,        // a node link's TCP stream ended without the TLS end-of-stream
};

// errno as set by a socket call, in the numbering above. Unknown values pass through
// unchanged (and describe themselves as "Not a WinSock error").
int WSocketErrorFromErrno(int err);
// A getaddrinfo/getnameinfo result code (EAI_*), in the numbering above; for EAI_SYSTEM
// the errno of the call is mapped instead.
int WSocketErrorFromGai(int gai_code, int saved_errno);

// The error's text: "Connection refused" for 10061, the SOCKS messages for 200xx,
// "Not a WinSock error" for anything else.
std::string WSocketErrorDesc(int code);

// "Error <code> in function <name>" CR LF <description>: the text every failed socket
// operation reports.
std::string WSocketErrorText(int code, const std::string& function_name);

}  // namespace mk
