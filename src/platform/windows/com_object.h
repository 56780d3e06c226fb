// COM reference counting and QueryInterface, written once (MinGW-w64 has no WRL).
//
// `ComObject<Interfaces...>` is the base of a COM class implementing `Interfaces`: an atomic
// reference count starting at one (the maker's reference, handed on or released), QueryInterface
// answering IUnknown and each listed interface, and `delete this` on the last Release. A class
// learns of its last release by overriding `last_released()`, called on the releasing thread just
// before the object is deleted. A versioned interface (ICoreWebView2_3 extends ICoreWebView2_2 and
// so on) answers for its bases too when they are listed through `find_interface`.
//
// Each listed interface needs its IID: `__uuidof(I)` where MinGW-w64 declares one (IUnknown,
// IStream, ...), otherwise the `IID_<I>` constant, named once with `MERVO_COM_IID(I)` at global
// namespace scope (the WebView2 SDK's header declares only the constants).
#pragma once

#include <windows.h>
// IsEqualIID and IID_IUnknown.
#include <objbase.h>

#include <atomic>

namespace mervo::platform::windows {

// The IID of interface `I`; specialised by MERVO_COM_IID for interfaces without __uuidof.
template <class I>
struct ComInterfaceId {
  static const IID& get() { return __uuidof(I); }
};

template <class... Interfaces>
class ComObject : public Interfaces... {
  static_assert(sizeof...(Interfaces) > 0, "a COM object implements at least one interface");

 public:
  ComObject() = default;
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = find_interface(riid);
    if (*out == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1) + 1; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = refs_.fetch_sub(1) - 1;
    if (left == 0) {
      last_released();
      delete this;
    }
    return left;
  }

 protected:
  virtual ~ComObject() = default;

  // Called once, by the last Release, before the object is deleted.
  virtual void last_released() {}

  // The interface pointer answering `riid`, or nullptr. A subclass extends it (for the bases of a
  // versioned interface) and falls back to this one.
  virtual void* find_interface(REFIID riid) {
    if (IsEqualIID(riid, IID_IUnknown)) return static_cast<IUnknown*>(first_interface());
    void* found = nullptr;
    ((found == nullptr && IsEqualIID(riid, ComInterfaceId<Interfaces>::get())
          ? (found = static_cast<Interfaces*>(this), 0)
          : 0),
     ...);
    return found;
  }

  // The current count, for diagnostics only (another thread may change it at once).
  ULONG reference_count() const { return refs_.load(); }

 private:
  template <class First, class...>
  struct FirstOf {
    using type = First;
  };
  // IUnknown through the first interface, so that every query for it gives the same pointer.
  auto* first_interface() { return static_cast<typename FirstOf<Interfaces...>::type*>(this); }

  std::atomic<ULONG> refs_{1};
};

}  // namespace mervo::platform::windows

// Names the IID constant of interface `I` (IID_I) for ComObject. At global namespace scope.
#define MERVO_COM_IID(I)                               \
  template <>                                          \
  struct mervo::platform::windows::ComInterfaceId<I> { \
    static const IID& get() { return IID_##I; }        \
  }
