// The engine's browser keys the editor does not take: printing the page (Ctrl+P, Ctrl+Shift+P)
// prints the editor's interface, not a document, and going back or forward in the history
// (Alt+Left, Alt+Right, the keyboard's Back and Forward keys) would leave the Studio page for
// the splash page it replaced. Reload (F5, Ctrl+R) stays the engine's, as does everything else;
// the zoom keys follow the configuration through the engine's own setting.
#pragma once

#include <windows.h>

namespace mervo::platform::windows {

struct KeyModifiers {
  bool control = false;
  bool alt = false;
  bool shift = false;
};

// Whether the key press `virtual_key` with `modifiers` is kept from the engine.
bool blocked_browser_key(UINT virtual_key, KeyModifiers modifiers);

// The modifiers held now, as the calling thread's keyboard state has them.
KeyModifiers current_key_modifiers();

}  // namespace mervo::platform::windows
