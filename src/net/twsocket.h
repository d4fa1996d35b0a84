#pragma once

#include "net/line_wsocket.h"

namespace mk {

// The socket every part of the program uses: plain, SOCKS and line layers together.
class TWSocket : public TCustomLineWSocket {};

}  // namespace mk
