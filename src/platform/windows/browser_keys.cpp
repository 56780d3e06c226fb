/*
 * Decides from a virtual key code and the held modifiers whether a press is blocked.
 */
#include "platform/windows/browser_keys.h"

namespace mervo::platform::windows {

bool blocked_browser_key(UINT virtual_key, KeyModifiers modifiers) {
  switch (virtual_key) {
    case 'P':
      // AltGr arrives as Ctrl+Alt, so excluding Alt lets characters typed with it through.
      return modifiers.control && !modifiers.alt;
    case VK_LEFT:
    case VK_RIGHT:
      return modifiers.alt && !modifiers.control;
    case VK_BROWSER_BACK:
    case VK_BROWSER_FORWARD:
      return true;
    default:
      return false;
  }
}

KeyModifiers current_key_modifiers() {
  auto held = [](int key) { return (GetKeyState(key) & 0x8000) != 0; };
  return KeyModifiers{held(VK_CONTROL), held(VK_MENU), held(VK_SHIFT)};
}

}  // namespace mervo::platform::windows
