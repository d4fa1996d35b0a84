#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

namespace mk::directory {

// What a node sends first when asked "GET info": "<VER>" + version + "</VER>" and more.
// True when `reply` starts that way.
bool IsVersionLine(std::string_view reply);

// Connects to address:port, sends "GET info" + CR LF and reads until the version line is
// in, the node closes, or `timeout` has passed. True when the node answered with a version
// line. Gives up early when *cancel becomes true.
bool ProbeNode(const std::string& address, int port, std::chrono::milliseconds timeout,
               const std::atomic<bool>* cancel = nullptr);

}  // namespace mk::directory
