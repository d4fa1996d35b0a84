#pragma once

#include <QIcon>
#include <QPixmap>

namespace mk {

// The built-in look, drawn here so the program ships no image files of its own besides
// the desktop icon (which is one of these, saved).
// The picture of a surf mode (0 Direct Net, 1 Murkel Mode, 2 SUPER Murkel Mode).
QPixmap ModePicture(int mode);
// The tray icon of a surf mode: a disc in the mode's colour with as many hoops as the mode
// has hops (one for Direct Net, two for Murkel Mode, three for SUPER Murkel Mode), outlined
// dark and haloed light so it reads on light and dark panels alike. Passive (too few
// nodes for SUPER Murkel Mode) it is drawn in grey with the same hoops.
QIcon TrayIconFor(int mode, bool active);
// One size of it, for tests and pictures.
QPixmap TrayPicture(int mode, bool active, int size);
// The program's icon at `size` pixels.
QPixmap ProgramIcon(int size);

}  // namespace mk
