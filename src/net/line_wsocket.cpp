#include "net/line_wsocket.h"

#include <algorithm>
#include <cstring>

namespace mk {

void TCustomLineWSocket::AssignDefaultValue() {
  TCustomTlsWSocket::AssignDefaultValue();
  rcvd_.clear();
  line_length_ = 0;
  idle_offers_ = 0;
  ending_ = false;
}

void TCustomLineWSocket::SetLineMode(bool value) {
  if (value == line_mode_) return;
  line_mode_ = value;
  if (!value) line_length_ = 0;
  // Bytes already read are handed out through the loop, in the new mode.
  if (!rcvd_.empty()) ScheduleBufferedDelivery();
}

void TCustomLineWSocket::Resume() {
  TCustomTlsWSocket::Resume();
  if (Active() && !rcvd_.empty()) ScheduleBufferedDelivery();
}

void TCustomLineWSocket::ScheduleBufferedDelivery() {
  if (delivery_scheduled_) return;
  delivery_scheduled_ = true;
  PostSelf([this] {
    delivery_scheduled_ = false;
    Guarded([this] {
      if (Active()) {
        DeliverLines(0);
        return;
      }
      HandOutBufferedBytes();
    });
  });
}

bool TCustomLineWSocket::HandOutBufferedBytes() {
  std::weak_ptr<char> alive = LifeToken();
  while (!rcvd_.empty()) {
    size_t before = rcvd_.size();
    if (!TCustomTlsWSocket::TriggerDataAvailable(0) || alive.expired()) return !alive.expired();
    if (rcvd_.size() == before || Active()) return true;
  }
  return true;
}

int TCustomLineWSocket::Receive(void* buffer, int size) {
  if (size <= 0) return 0;
  if (Active() && line_length_ > 0) {
    size_t n = std::min(static_cast<size_t>(size), line_length_);
    std::memcpy(buffer, rcvd_.data(), n);
    rcvd_.erase(0, n);
    line_length_ -= n;
    return static_cast<int>(n);
  }
  if (!line_mode_ && !rcvd_.empty()) {
    size_t n = std::min(static_cast<size_t>(size), rcvd_.size());
    std::memcpy(buffer, rcvd_.data(), n);
    rcvd_.erase(0, n);
    return static_cast<int>(n);
  }
  return TCustomTlsWSocket::Receive(buffer, size);
}

int TCustomLineWSocket::GetRcvdCount() {
  if (Active()) return static_cast<int>(line_length_);
  if (!rcvd_.empty()) return static_cast<int>(rcvd_.size());
  return TCustomTlsWSocket::GetRcvdCount();
}

bool TCustomLineWSocket::TriggerDataAvailable(int error) {
  // While SOCKS negotiates, the bytes are its replies, not lines.
  if (!Active() || SocksNegotiating() || TlsHandshaking()) return TCustomTlsWSocket::TriggerDataAvailable(error);
  int count = RawWaitingCount();
  if (count <= 0) count = 255;
  size_t old_size = rcvd_.size();
  rcvd_.resize(old_size + static_cast<size_t>(count));
  int n = DoRecv(rcvd_.data() + old_size, count);
  rcvd_.resize(old_size + static_cast<size_t>(std::max(n, 0)));
  if (n <= 0) return true;
  read_count_ += n;
  idle_offers_ = 0;  // a line kept for a handler that read nothing is offered with these
  if (LineEdit) {
    EditReceived(old_size);
  } else if (LineEcho) {
    Echo(rcvd_.substr(old_size));
  }
  DeliverLines(std::min(old_size, rcvd_.size()));
  return true;
}

void TCustomLineWSocket::Echo(const std::string& bytes) {
  if (bytes.empty() || State() != wsConnected) return;
  Send(bytes.data(), static_cast<int>(bytes.size()));
}

void TCustomLineWSocket::EditReceived(size_t from) {
  std::string edited = rcvd_.substr(0, from);
  std::string echo;
  for (size_t i = from; i < rcvd_.size(); ++i) {
    char c = rcvd_[i];
    if (c == '\b') {
      if (!edited.empty()) {
        edited.pop_back();
        echo += "\b \b";
      }
    } else if (c == '\t') {
      size_t line_start = edited.find_last_of('\n');
      size_t column = line_start == std::string::npos ? edited.size() : edited.size() - line_start - 1;
      size_t spaces = 8 - column % 8;
      edited.append(spaces, ' ');
      echo.append(spaces, ' ');
    } else {
      edited += c;
      echo += c;
    }
  }
  rcvd_.swap(edited);
  if (LineEcho) Echo(echo);
}

void TCustomLineWSocket::DeliverLines(size_t previous_end) {
  // Start a terminator's length before the old end: a terminator split over two reads.
  size_t from = previous_end >= line_end_.size() ? previous_end - line_end_.size() : 0;
  while (Active()) {
    // A paused owner gets no line; they wait for Resume, or for the peer's end.
    if (Paused() && !ending_) return;
    if (line_length_ == 0) {
      size_t pos = rcvd_.find(line_end_, std::min(from, rcvd_.size()));
      if (pos == std::string::npos) {
        if (!ending_ && LineLimit > 0 && rcvd_.size() > static_cast<size_t>(LineLimit)) {
          bool clear_data = true;
          if (OnLineLimitExceeded) OnLineLimitExceeded(this, static_cast<int>(rcvd_.size()), clear_data);
          if (clear_data) rcvd_.clear();
        }
        return;
      }
      line_length_ = pos + line_end_.size();
    }
    switch (OfferReadyLine()) {
      case LineOffer::kTaken:
        break;
      case LineOffer::kKept:
        if (!ending_) {
          OfferAgainLater();
          return;
        }
        DropReadyLine();  // nothing comes after it that could bring it up again
        break;
      case LineOffer::kHeld:
        return;
      case LineOffer::kDied:
        return;
    }
    from = 0;
  }
}

TCustomLineWSocket::LineOffer TCustomLineWSocket::OfferReadyLine() {
  std::weak_ptr<char> alive = LifeToken();
  while (line_length_ > 0) {
    if (Paused() && !ending_) return LineOffer::kHeld;  // the handler paused halfway through
    size_t before = line_length_;
    bool assigned = TCustomTlsWSocket::TriggerDataAvailable(0);
    if (alive.expired()) return LineOffer::kDied;
    if (!Active()) {
      line_length_ = 0;  // switched off in the handler: the bytes stay for plain reads
      return LineOffer::kTaken;
    }
    if (!assigned) {
      DropReadyLine();  // nobody takes lines
    } else if (line_length_ == before) {
      return LineOffer::kKept;
    } else {
      idle_offers_ = 0;
    }
  }
  return LineOffer::kTaken;
}

void TCustomLineWSocket::DropReadyLine() {
  rcvd_.erase(0, std::min(line_length_, rcvd_.size()));
  line_length_ = 0;
}

void TCustomLineWSocket::OfferAgainLater() {
  // A few more offers from the loop; after that the line waits for the next bytes that
  // arrive, so a handler that never reads does not keep its thread busy.
  if (idle_offers_ >= kMaxIdleOffers) return;
  ++idle_offers_;
  ScheduleBufferedDelivery();
}

bool TCustomLineWSocket::DeliverUnterminatedRest() {
  if (!Active() || rcvd_.empty()) return true;
  // Nothing more comes: the lines held back for a paused owner go out now, then what came
  // without a terminator, as the last line.
  std::weak_ptr<char> alive = LifeToken();
  ending_ = true;
  DeliverLines(0);
  if (alive.expired()) return false;
  if (Active() && !rcvd_.empty()) {
    line_length_ = rcvd_.size();
    LineOffer offer = OfferReadyLine();
    if (offer == LineOffer::kDied) return false;
    if (offer == LineOffer::kKept) DropReadyLine();
  }
  ending_ = false;
  // A handler switched line mode off on the way: the rest is plain bytes, and they go out
  // now, as a delivery from the loop would come after the close.
  if (!line_mode_ && !rcvd_.empty()) return HandOutBufferedBytes();
  return true;
}

void TCustomLineWSocket::TriggerSessionClosed(int error) {
  std::weak_ptr<char> alive = LifeToken();
  if (!DeliverUnterminatedRest() || alive.expired()) return;
  TCustomTlsWSocket::TriggerSessionClosed(error);
}

void TCustomLineWSocket::TriggerPeerShutdown() {
  std::weak_ptr<char> alive = LifeToken();
  if (!DeliverUnterminatedRest() || alive.expired()) return;
  if (State() != wsConnected) return;  // closed by a line handler: that was the end
  TCustomTlsWSocket::TriggerPeerShutdown();
}

}  // namespace mk
