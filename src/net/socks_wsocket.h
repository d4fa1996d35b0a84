#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/wsocket.h"

namespace mk {

enum TSocksAuthState { socksAuthStart, socksAuthSuccess, socksAuthFailure, socksAuthNotRequired };

using TSocksErrorEvent = std::function<void(TCustomWSocket* sender, int error, const std::string& msg)>;
using TSocksAuthStateEvent = std::function<void(TCustomWSocket* sender, TSocksAuthState state)>;

// The SOCKS client layer of every socket, dormant while SocksServer is empty. With a server
// set, Connect goes to the SOCKS server and the owner hears OnSessionConnected only when
// the server has confirmed the connection to the real destination (SOCKS 4, 4A or 5 with
// the user-name/password sub-negotiation), or with a SOCKS error code when it has not.
// Its properties are reset after every close (server and port cleared, level back to
// "5"), so an owner sets them again before each connect.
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

  // A request that does not fit the negotiation buffer is never sent; it fails with this.
  static constexpr int kSocksRequestTooLong = socksInternalError;
  static constexpr size_t kRequestBufferSize = 128;
  // User id and (for 4A) host name together: the eight fixed bytes of a SOCKS 4 request
  // and room for two terminators take the rest of the buffer, in both forms.
  static constexpr size_t kSocks4NamesLimit = kRequestBufferSize - 10;

 protected:
  void AssignDefaultValue() override;
  void DoConnectFinished(int error) override;
  bool TriggerDataAvailable(int error) override;
  void TriggerSessionClosed(int error) override;
  void TriggerDataSent(int error) override;
  // A SOCKS server that stops sending in the middle of the negotiation has failed it.
  bool HalfCloseWanted() const override { return !SocksNegotiating() && TCustomWSocket::HalfCloseWanted(); }
  int GetRcvdCount() override;
  int DoRecv(void* buffer, int size) override;
  bool ReadsPlain() const override { return !SocksNegotiating() && leftover_.empty(); }
  bool SocksNegotiating() const { return state_ != SocksState::Data; }

 private:
  enum class SocksState { Data, NegotiatingMethods, Authenticating, Connecting };

  void StartAuthentication();
  void SendConnectRequest();
  void HandleMethodReply();
  void HandleAuthReply();
  void HandleSocks4Reply();
  void HandleSocks5Reply();
  void NegotiationDone();
  void SocksError(int code, const std::string& message);
  bool SendRequest(const std::vector<uint8_t>& request);

  std::string socks_server_;
  std::string socks_port_;
  std::string socks_level_ = "5";
  SocksState state_ = SocksState::Data;
  std::vector<uint8_t> reply_;  // reply bytes gathered across reads
  uint8_t method_ = 0;
  uint16_t dest_port_ = 0;
  std::string leftover_;  // payload that came with the SOCKS 5 reply
};

}  // namespace mk
