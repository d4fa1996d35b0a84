/*
 * Translates Linux errno values and getaddrinfo codes into the WSA-style error numbers the socket
 * layer reports, and those numbers into readable texts. WSocketErrorFromErrno is the base mapping;
 * WSocketErrorFromGai handles resolver codes and hands EAI_SYSTEM back to it with the errno its
 * caller saved. WSocketErrorDesc gives one fixed text per number, covering the socket, resolver,
 * SOCKS and TLS codes, and WSocketErrorText builds the two-line message from a code and the name
 * of the failing function.
 */
#include "net/socket_errors.h"

#include <netdb.h>

#include <cerrno>

namespace mk {

// Several errno values share a code where callers only need the kind of failure; an errno with no
// case keeps its own value.
int WSocketErrorFromErrno(int err) {
  switch (err) {
    // Zero stays zero, so "no error" survives the translation.
    case 0:
      return 0;
    case EINTR:
      return WSAEINTR;
    case EBADF:
      return WSAEBADF;
    // Both permission errors become the same access-denied code.
    case EACCES:
    case EPERM:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EINVAL:
      return WSAEINVAL;
    // The per-process and system-wide descriptor limits are reported alike.
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
#if EAGAIN != EWOULDBLOCK
    case EWOULDBLOCK:
#endif
    case EAGAIN:
      return WSAEWOULDBLOCK;
    case EINPROGRESS:
      return WSAEINPROGRESS;
    case EALREADY:
      return WSAEALREADY;
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EDESTADDRREQ:
      return WSAEDESTADDRREQ;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EPROTOTYPE:
      return WSAEPROTOTYPE;
    case ENOPROTOOPT:
      return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
      return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
      return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
      return WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
      return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ENETRESET:
      return WSAENETRESET;
    // A send after the peer's reset fails with EPIPE on Linux: the connection is gone.
    case EPIPE:
    case ECONNABORTED:
      return WSAECONNABORTED;
    case ECONNRESET:
      return WSAECONNRESET;
    // Running out of memory is reported as running out of buffer space.
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
    case ESHUTDOWN:
      return WSAESHUTDOWN;
    case ETOOMANYREFS:
      return WSAETOOMANYREFS;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case ELOOP:
      return WSAELOOP;
    case ENAMETOOLONG:
      return WSAENAMETOOLONG;
    case EHOSTDOWN:
      return WSAEHOSTDOWN;
    case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
    case ENOTEMPTY:
      return WSAENOTEMPTY;
    case EUSERS:
      return WSAEUSERS;
    case EDQUOT:
      return WSAEDQUOT;
    case ESTALE:
      return WSAESTALE;
    case EREMOTE:
      return WSAEREMOTE;
    // An unlisted errno is returned unchanged; its small value matches none of the numbers in
    // WSocketErrorDesc, which then answers with its default text.
    default:
      return err;
  }
}

// Maps a getaddrinfo result code to a resolver or socket error code; saved_errno is read only for
// EAI_SYSTEM.
int WSocketErrorFromGai(int gai_code, int saved_errno) {
  switch (gai_code) {
    case 0:
      return 0;
    case EAI_NONAME:
      return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
      return WSANO_DATA;
#endif
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_FAIL:
      return WSANO_RECOVERY;
    case EAI_FAMILY:
      return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE:
      return WSAESOCKTNOSUPPORT;
    case EAI_SERVICE:
      return WSANO_DATA;
    case EAI_MEMORY:
      return WSAENOBUFS;
    case EAI_BADFLAGS:
      return WSAEINVAL;
    case EAI_OVERFLOW:
      return WSAEFAULT;
    // EAI_SYSTEM puts the real cause in errno, so the caller must capture errno immediately after
    // getaddrinfo, as LookUpHost does.
    case EAI_SYSTEM:
      return WSocketErrorFromErrno(saved_errno);
    // Any resolver code not listed is treated as non-recoverable rather than passed through.
    default:
      return WSANO_RECOVERY;
  }
}

// Codes are matched as plain numbers; any number without a case, including an errno passed through
// unchanged, gets "Not a WinSock error".
std::string WSocketErrorDesc(int code) {
  switch (code) {
    case 0:
      return "No Error";
    case 10004:
      return "Interrupted system call";
    case 10009:
      return "Bad file number";
    case 10013:
      return "Permission denied";
    case 10014:
      return "Bad address";
    case 10022:
      return "Invalid argument";
    case 10024:
      return "Too many open files";
    case 10035:
      return "Operation would block";
    case 10036:
      return "Operation now in progress";
    case 10037:
      return "Operation already in progress";
    case 10038:
      return "Socket operation on non-socket";
    case 10039:
      return "Destination address required";
    case 10040:
      return "Message too long";
    case 10041:
      return "Protocol wrong type for socket";
    case 10042:
      return "Protocol not available";
    case 10043:
      return "Protocol not supported";
    case 10044:
      return "Socket type not supported";
    case 10045:
      return "Operation not supported on socket";
    case 10046:
      return "Protocol family not supported";
    case 10047:
      return "Address family not supported by protocol family";
    case 10048:
      return "Address already in use";
    case 10049:
      return "Address not available";
    case 10050:
      return "Network is down";
    case 10051:
      return "Network is unreachable";
    case 10052:
      return "Network dropped connection on reset";
    case 10053:
      return "Connection aborted";
    case 10054:
      return "Connection reset by peer";
    case 10055:
      return "No buffer space available";
    case 10056:
      return "Socket is already connected";
    case 10057:
      return "Socket is not connected";
    case 10058:
      return "Can't send after socket shutdown";
    case 10059:
      return "Too many references: can't splice";
    case 10060:
      return "Connection timed out";
    case 10061:
      return "Connection refused";
    case 10062:
      return "Too many levels of symbolic links";
    case 10063:
      return "File name too long";
    case 10064:
      return "Host is down";
    case 10065:
      return "No route to host";
    case 10066:
      return "Directory not empty";
    case 10067:
      return "Too many processes";
    case 10068:
      return "Too many users";
    case 10069:
      return "Disc quota exceeded";
    case 10070:
      return "Stale NFS file handle";
    case 10071:
      return "Too many levels of remote in path";
    case 10091:
      return "Network sub-system is unusable";
    case 10092:
      return "WinSock DLL cannot support this application";
    case 10093:
      return "WinSock not initialized";
    case 11001:
      return "Host not found";
    case 11002:
      return "Non-authoritative host not found";
    case 11003:
      return "Non-recoverable error";
    case 11004:
      return "No Data";
    // SOCKS negotiation. The texts are the ones users have always seen, spelling included.
    case 20001:
      return "too much data availaible";
    case 20002:
      return "socks version error";
    case 20003:
      return "authentification method not acceptable";
    case 20004:
      return "general SOCKS server failure";
    case 20005:
      return "connection not allowed by ruleset";
    case 20006:
      return "network unreachable";
    case 20007:
      return "host unreachable";
    case 20008:
      return "connection refused";
    case 20009:
      return "time to live expired";
    case 20010:
      return "command not supported";
    case 20011:
      return "address type not supported";
    case 20012:
      return "unassigned error #";
    case 20013:
      return "socks request too long";
    case 20015:
      return "socks authentication failed";
    case 20016:
      return "request rejected or failed";
    case 20017:
      return "cannot resolve the destination host";
    // The TLS layer's failures have their own numbers above the SOCKS ones.
    case 20101:
      return "TLS handshake failed";
    case 20102:
      return "node key does not match its published fingerprint";
    case 20103:
      return "TLS record error";
    case 20104:
      return "TLS stream cut before its end";
    default:
      return "Not a WinSock error";
  }
}

// For code 10061 and function "Connect" this gives "Error 10061 in function Connect", a CR LF line
// break, then "Connection refused".
std::string WSocketErrorText(int code, const std::string& function_name) {
  return "Error " + std::to_string(code) + " in function " + function_name + "\r\n" + WSocketErrorDesc(code);
}

}  // namespace mk
