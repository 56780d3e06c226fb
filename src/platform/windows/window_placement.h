// Where the main window goes and how big it is, in the screen's physical pixels: pure
// arithmetic on rectangles, kept apart from the Win32 calls that measure the screen and the
// window frame.
#pragma once

#include <windows.h>

namespace mervo::platform::windows {

// `size` (96-dpi pixels) at `dpi`.
SIZE scale_for_dpi(SIZE size, UINT dpi);

// The outer rectangle of a window that wants the outer size `wanted` in the monitor work area
// `work`: as wanted when it fits, otherwise shrunk to the work area, but never smaller than
// `minimum` (the window may then reach past the work area). Centred in the work area when
// `centered`; otherwise placed at the work area's top left corner, moved in as far as it fits.
RECT fit_in_work_area(SIZE wanted, SIZE minimum, const RECT& work, bool centered);

}  // namespace mervo::platform::windows
