#pragma once

#include <string>

#include "net/tls_wsocket.h"

namespace mk {

// Line mode: the socket reads by itself and hands its owner one complete line (terminator
// included) per data-available event.
class TCustomLineWSocket : public TCustomTlsWSocket {
 public:
  TLineLimitExceeded OnLineLimitExceeded;

  bool LineMode() const { return line_mode_; }
  void SetLineMode(bool value);
  const std::string& LineEnd() const { return line_end_; }
  void SetLineEnd(const std::string& value) { line_end_ = value; }
  int LineLimit = 65536;
  bool LineEcho = false;
  bool LineEdit = false;

  // In line mode: copies out the ready line, or as much of it as fits; the rest stays
  // ready. After line mode was switched off, bytes still buffered come first.
  int Receive(void* buffer, int size) override;
  // Lines complete already are handed out again from the loop.
  void Resume() override;

 protected:
  // The TLS stage sits between SOCKS and this layer; a TLS link never reads plain.
  bool ReadsPlain() const override {
    return !line_mode_ && rcvd_.empty() && !TlsActive() && TCustomTlsWSocket::ReadsPlain();
  }
  bool TriggerDataAvailable(int error) override;
  void TriggerSessionClosed(int error) override;
  void TriggerPeerShutdown() override;
  int GetRcvdCount() override;
  // A new connection starts with an empty line buffer.
  void AssignDefaultValue() override;

 private:
  bool Active() const { return line_mode_ && !line_end_.empty(); }
  // Applies backspace and tab editing (and the echo) to the bytes from `from` on.
  void EditReceived(size_t from);
  void Echo(const std::string& bytes);
  // Finds and hands out every complete line, the one that is ready already first;
  // `previous_end` is where the last search ended.
  void DeliverLines(size_t previous_end);
  enum class LineOffer { kTaken, kKept, kHeld, kDied };
  // Raises data-available until the ready line has been read. A handler that reads nothing
  // of it keeps it ready (kKept); one that pauses holds the rest back (kHeld).
  LineOffer OfferReadyLine();
  void DropReadyLine();
  void OfferAgainLater();
  void ScheduleBufferedDelivery();
  // Out of line mode: raises data-available while the handler takes bytes of those
  // buffered. False if the socket died.
  bool HandOutBufferedBytes();
  // At the end of the peer's data: what came without a terminator is the last line.
  // False if the socket died.
  bool DeliverUnterminatedRest();

  bool line_mode_ = false;
  std::string line_end_ = "\r\n";
  std::string rcvd_;        // bytes read from the network, not yet handed out
  size_t line_length_ = 0;  // length of the ready line at the front of rcvd_, 0 for none
  bool delivery_scheduled_ = false;
  int idle_offers_ = 0;  // offers of the kept line from the loop that were not taken
  bool ending_ = false;  // the peer's data is over: lines go out even while paused
};

}  // namespace mk
