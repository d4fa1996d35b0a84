#pragma once

#include <string>

#include "net/wsocket.h"

namespace mk {

enum TSocksAuthState { socksAuthStart, socksAuthSuccess, socksAuthFailure, socksAuthNotRequired };

using TSocksErrorEvent = std::function<void(TCustomWSocket* sender, int error, const std::string& msg)>;
using TSocksAuthStateEvent = std::function<void(TCustomWSocket* sender, TSocksAuthState state)>;

// The SOCKS client layer of every socket: dormant while SocksServer is empty. Its
// properties live here; they are reset after every close (server and port cleared, level
// back to "5"), so an owner sets them again before each connect.
class TCustomSocksWSocket : public TCustomWSocket {
 public:
  TCustomSocksWSocket();

  TSessionEvent OnSocksConnected;
  TSocksErrorEvent OnSocksError;
  TSocksAuthStateEvent OnSocksAuthState;

  const std::string& SocksServer() const { return socks_server_; }
  void SetSocksServer(const std::string& value);
  const std::string& SocksPort() const { return socks_port_; }
  void SetSocksPort(const std::string& value);
  const std::string& SocksLevel() const { return socks_level_; }
  void SetSocksLevel(const std::string& value);
  std::string SocksUsercode;
  std::string SocksPassword;
  TSocksAuthentication SocksAuthentication = socksNoAuthentication;

  void Connect() override;
  void Listen() override;

 protected:
  void AssignDefaultValue() override;

 private:
  std::string socks_server_;
  std::string socks_port_;
  std::string socks_level_ = "5";
};

}  // namespace mk
