#pragma once

#include <QIcon>
#include <QPixmap>

namespace mk {

// The built-in look, drawn here so the program ships no image files of its own besides
// the desktop icon (which is one of these, saved).
// The picture of a surf mode (0 Direct Net, 1 Murkel Mode, 2 SUPER Murkel Mode).
QPixmap ModePicture(int mode);
// The tray icon: active when enough nodes are known for SUPER Murkel Mode.
QIcon TrayIconFor(bool active);
// The program's icon at `size` pixels.
QPixmap ProgramIcon(int size);

}  // namespace mk
