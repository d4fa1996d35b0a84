#include "proxylist/tunnel_probe.h"

#include <algorithm>
#include <cctype>

namespace mk {
namespace {

// The first line of an answer, without its line end.
std::string FirstLine(const std::string& data) {
  return data.substr(0, data.find_first_of("\r\n"));
}

bool IsSuccessStatusLine(const std::string& line) {
  // "HTTP/1.x 2nn ..." -- the digits right after the version and one blank.
  if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12 || line[8] != ' ') return false;
  return line[9] == '2' && std::isdigit(static_cast<unsigned char>(line[10])) &&
         std::isdigit(static_cast<unsigned char>(line[11])) && (line.size() == 12 || line[12] == ' ');
}

}  // namespace

TTunnelProbe::TTunnelProbe() {
  // A proxy that redirects a CONNECT does not tunnel; the probe goes nowhere else.
  OnRedirect = [](THttpGetBin*, const std::string&, bool& allow) { allow = false; };
}

void TTunnelProbe::SendRequest() {
  Socket->SendStr("CONNECT " + Host + " HTTP/1.0\r\nHost: " + Host + "\r\n\r\n\r\n");
}

std::string TunnelRefusalReason(const THttpGetBin& probe, const std::string& banner) {
  // Judged on what came, also after a time limit: a tunnel that showed the banner works.
  const std::string status = FirstLine(probe.Data);
  if (!probe.GotData || probe.Data.empty()) return probe.TimedOut ? "no answer in time" : "no answer";
  if (!IsSuccessStatusLine(status)) return "it answers \"" + status.substr(0, 80) + "\"";
  if (probe.Data.find(banner) == std::string::npos)
    return probe.TimedOut ? "the tunnel showed nothing of the test server in time"
                          : "the tunnel never reached the test server";
  return {};
}

bool RefusesEveryTunnel(const THttpGetBin& probe) {
  const std::string status = FirstLine(probe.Data);
  if (!probe.GotData || status.rfind("HTTP/1.", 0) != 0 || status.size() < 12 || status[8] != ' ') return true;
  const std::string code = status.substr(9, 3);
  if (!std::all_of(code.begin(), code.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return true;
  return code[0] == '2' || code == "405" || code == "501";
}

}  // namespace mk
