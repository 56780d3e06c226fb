// The one holder of a COM reference (`Com<T>`), identity of COM objects, and the texts of
// HRESULTs and COM out-strings. Engine objects held in a Com<> are created, used and released on
// the window thread only.
#pragma once

#include <windows.h>

#include <objbase.h>
#include <unknwn.h>

#include <string>
#include <utility>

namespace mervo::platform::windows {

// A COM pointer that releases what it holds.
template <class T>
class Com {
 public:
  Com() = default;
  Com(const Com& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Com& operator=(Com o) {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Com() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** put() {
    if (p_) p_->Release();
    p_ = nullptr;
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }
  // Holds `p` with one more reference.
  static Com ref(T* p) {
    Com c;
    c.p_ = p;
    if (p) p->AddRef();
    return c;
  }
  // Holds `p` with the reference the caller had (a new object's first one).
  static Com adopt(T* p) {
    Com c;
    c.p_ = p;
    return c;
  }
  // The same object through interface `U`; empty when it has none.
  template <class U>
  Com<U> as(const IID& iid) const {
    Com<U> other;
    if (p_) p_->QueryInterface(iid, reinterpret_cast<void**>(other.put()));
    return other;
  }

 private:
  T* p_ = nullptr;
};

// Whether `a` and `b` are the same COM object, whichever of its interfaces each points to: COM
// promises one IUnknown pointer per object, not one pointer per object.
bool same_com_object(IUnknown* a, IUnknown* b);

// The system's text for `hr`.
std::string hresult_text(HRESULT hr);

// The UTF-8 text of a COM out-string, which it frees (nullptr gives "").
std::string take_co_string(LPWSTR text);

}  // namespace mervo::platform::windows
