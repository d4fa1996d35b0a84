#pragma once

#include <QPixmap>

#include "proxylist/proxy_entry.h"

namespace mk {

// The 16x16 picture a row shows for its check state, also used by the legend; a null
// pixmap for csUntested, which shows none.
QPixmap CheckStatePicture(CheckState state);

}  // namespace mk
