/*
 * Scales window sizes from 96 dpi and places a window's rectangle within a work area.
 */
#include "platform/windows/window_placement.h"

#include <algorithm>

namespace mervo::platform::windows {

SIZE scale_for_dpi(SIZE size, UINT dpi) {
  return SIZE{MulDiv(size.cx, static_cast<int>(dpi), 96),
              MulDiv(size.cy, static_cast<int>(dpi), 96)};
}

RECT fit_in_work_area(SIZE wanted, SIZE minimum, const RECT& work, bool centered) {
  const LONG work_width = work.right - work.left;
  const LONG work_height = work.bottom - work.top;
  // The minimum is applied last and wins: wanted 800, work area 560 and minimum 600 give 600. The
  // centring offset, -20, is then raised to 0.
  const LONG width = std::max(std::min(wanted.cx, work_width), minimum.cx);
  const LONG height = std::max(std::min(wanted.cy, work_height), minimum.cy);
  LONG x = work.left;
  LONG y = work.top;
  if (centered) {
    x += std::max(0L, (work_width - width) / 2);
    y += std::max(0L, (work_height - height) / 2);
  }
  return RECT{x, y, x + width, y + height};
}

}  // namespace mervo::platform::windows
