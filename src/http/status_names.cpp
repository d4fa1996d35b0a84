/*
 * Maps an HTTP status code to a fixed symbolic name with one switch.
 */
#include "http/status_names.h"

namespace mk {

// The names are string literals, so the returned view stays valid for the whole run.
std::string_view StatusName(int code) {
  switch (code) {
    case 100:
      return "RC_CONTINUE";
    case 101:
      return "RC_SWITCHING_PROTOCOLS";
    case 200:
      return "RC_OK";
    case 201:
      return "RC_CREATED";
    case 202:
      return "RC_ACCEPTED";
    case 203:
      return "RC_NON_AUTHORITATIVE_INFORMATION";
    case 204:
      return "RC_NO_CONTENT";
    case 205:
      return "RC_RESET_CONTENT";
    case 206:
      return "RC_PARTIAL_CONTENT";
    case 300:
      return "RC_MULTIPLE_CHOICES";
    case 301:
      return "RC_MOVED_PERMANENTLY";
    case 302:
      return "RC_FOUND";
    case 303:
      return "RC_SEE_OTHER";
    case 304:
      return "RC_NOT_MODIFIED";
    case 305:
      return "RC_USE_PROXY";
    // 306 has no case and gets the default name.
    case 307:
      return "RC_TEMPORARY_REDIRECT";
    // Named client errors end at 417; 418 and above in this range get the default.
    case 400:
      return "RC_BAD_REQUEST";
    case 401:
      return "RC_UNAUTHORIZED";
    case 402:
      return "RC_PAYMENT_REQUIRED";
    case 403:
      return "RC_FORBIDDEN";
    case 404:
      return "RC_NOT_FOUND";
    case 405:
      return "RC_METHOD_NOT_ALLOWED";
    case 406:
      return "RC_NOT_ACCEPTABLE";
    case 407:
      return "RC_PROXY_AUTHENTICATION_REQUIRED";
    case 408:
      return "RC_REQUEST_TIMEOUT";
    case 409:
      return "RC_CONFLICT";
    case 410:
      return "RC_GONE";
    case 411:
      return "RC_LENGTH_REQUIRED";
    case 412:
      return "RC_PRECONDITION_FAILED";
    case 413:
      return "RC_REQUEST_ENTITY_TOO_LARGE";
    case 414:
      return "RC_REQUEST_URI_TOO_LARGE";
    case 415:
      return "RC_UNSUPPORTED_MEDIA_TYPE";
    case 416:
      return "RC_REQUEST_RANGE_NOT_SATISFIABLE";
    case 417:
      return "RC_EXPECTATION_FAILED";
    // Server errors are named from 500 to 505 only.
    case 500:
      return "RC_INTERNAL_SERVER_ERROR";
    case 501:
      return "RC_NOT_IMPLEMENTED";
    case 502:
      return "RC_BAD_GATEWAY";
    case 503:
      return "RC_SERVICE_UNAVAILABLE";
    case 504:
      return "RC_GATEWAY_TIMEOUT";
    case 505:
      return "RC_HTTP_VERSION_NOT_SUPPORTED";
    // Any code without a case falls here: 418, 0, or the -1 that HeadStatusCode returns for a head
    // without a status.
    default:
      return "RC_UNKNOWN_ERROR_CODE";
  }
}

}  // namespace mk
