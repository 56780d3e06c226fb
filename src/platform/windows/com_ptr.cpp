/*
 * Compares COM objects by identity and turns HRESULTs and COM strings into std::string text.
 */
#include "platform/windows/com_ptr.h"

#include "platform/system_error.h"
#include "platform/windows/windows_text.h"

namespace mervo::platform::windows {

bool same_com_object(IUnknown* a, IUnknown* b) {
  if (a == nullptr || b == nullptr) return a == b;
  Com<IUnknown> first;
  Com<IUnknown> second;
  // Each successful query adds a reference, which `first` and `second` release on return.
  if (FAILED(a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(first.put()))) ||
      FAILED(b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(second.put()))))
    return false;
  return first.get() == second.get();
}

std::string hresult_text(HRESULT hr) {
  // A wrapped Win32 error is reduced to its code: 0x80070005 has facility 7 and gives 5.
  const DWORD code =
      HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : static_cast<DWORD>(hr);
  return system_error_text(std::error_code(static_cast<int>(code), std::system_category()));
}

std::string take_co_string(LPWSTR text) {
  if (text == nullptr) return {};
  std::string out = narrow(text);
  CoTaskMemFree(text);
  return out;
}

}  // namespace mervo::platform::windows
