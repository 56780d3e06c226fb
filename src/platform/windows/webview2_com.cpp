/*
 * Keeps the settings that WebView2 reads back through COM getters and hands out copies the caller
 * must free. Single strings go through put_string, which leaves the allocation to co_task_copy;
 * the two list getters build a complete array before they publish it. Setters replace the stored
 * state with copies or references of their own, and no lock guards the members.
 */
#include "platform/windows/webview2_com.h"

#include <cstring>

namespace mervo::platform::windows {

LPWSTR co_task_copy(const std::wstring& text) {
  // Counts the terminating null, which c_str() supplies, and converts to bytes: "en" needs (2 + 1)
  // * 2 = 6 with the 2-byte wchar_t of Windows.
  const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), bytes);
  return copy;
}

namespace {

// Turns a failed allocation into E_OUTOFMEMORY; `*out` is then null, so the caller has nothing to
// free.
HRESULT put_string(LPWSTR* out, const std::wstring& text) {
  if (out == nullptr) return E_POINTER;
  *out = co_task_copy(text);
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

}  // namespace

// ---- SchemeRegistration ----

SchemeRegistration::SchemeRegistration(std::wstring scheme, std::vector<std::wstring> origins)
    : scheme_(std::move(scheme)), origins_(std::move(origins)) {}

HRESULT SchemeRegistration::get_SchemeName(LPWSTR* name) {
  return put_string(name, scheme_);
}
HRESULT SchemeRegistration::get_TreatAsSecure(BOOL* value) {
  if (value == nullptr) return E_POINTER;
  *value = secure_;
  return S_OK;
}
HRESULT SchemeRegistration::put_TreatAsSecure(BOOL value) {
  secure_ = value;
  return S_OK;
}
HRESULT SchemeRegistration::GetAllowedOrigins(UINT32* count, LPWSTR** origins) {
  if (count == nullptr || origins == nullptr) return E_POINTER;
  *count = 0;
  *origins = nullptr;
  // The outputs were cleared above, so an empty list is a success with count 0 and a null array.
  if (origins_.empty()) return S_OK;
  // The caller owns both levels: each string and the array itself are separate CoTaskMemAlloc
  // blocks.
  auto* list = static_cast<LPWSTR*>(CoTaskMemAlloc(origins_.size() * sizeof(LPWSTR)));
  if (list == nullptr) return E_OUTOFMEMORY;
  for (size_t i = 0; i < origins_.size(); ++i) {
    list[i] = co_task_copy(origins_[i]);
    if (list[i] == nullptr) {
      // Entries 0 to i - 1 are the ones already copied. They are freed before the array that holds
      // their pointers, and the outputs stay null and 0.
      for (size_t j = 0; j < i; ++j) CoTaskMemFree(list[j]);
      CoTaskMemFree(list);
      return E_OUTOFMEMORY;
    }
  }
  *origins = list;
  *count = static_cast<UINT32>(origins_.size());
  return S_OK;
}
HRESULT SchemeRegistration::SetAllowedOrigins(UINT32 count, LPCWSTR* origins) {
  if (count > 0 && origins == nullptr) return E_POINTER;
  // Each entry is copied into a wstring, so the caller's array may go away after the call. A count
  // of 0 empties the list, even with a null `origins`.
  origins_.assign(origins, origins + count);
  return S_OK;
}
HRESULT SchemeRegistration::get_HasAuthorityComponent(BOOL* value) {
  if (value == nullptr) return E_POINTER;
  *value = authority_;
  return S_OK;
}
HRESULT SchemeRegistration::put_HasAuthorityComponent(BOOL value) {
  authority_ = value;
  return S_OK;
}

// ---- EnvironmentOptions ----

EnvironmentOptions::EnvironmentOptions(std::wstring target_version)
    : target_version_(std::move(target_version)) {}

void EnvironmentOptions::add_scheme(ICoreWebView2CustomSchemeRegistration* registration) {
  schemes_.push_back(Com<ICoreWebView2CustomSchemeRegistration>::ref(registration));
}

HRESULT EnvironmentOptions::get_AdditionalBrowserArguments(LPWSTR* value) {
  return put_string(value, arguments_);
}
HRESULT EnvironmentOptions::put_AdditionalBrowserArguments(LPCWSTR value) {
  // A null pointer is stored as an empty string, because assigning null to a wstring is undefined.
  arguments_ = value ? value : L"";
  return S_OK;
}
HRESULT EnvironmentOptions::get_Language(LPWSTR* value) {
  return put_string(value, language_);
}
HRESULT EnvironmentOptions::put_Language(LPCWSTR value) {
  language_ = value ? value : L"";
  return S_OK;
}
HRESULT EnvironmentOptions::get_TargetCompatibleBrowserVersion(LPWSTR* value) {
  return put_string(value, target_version_);
}
HRESULT EnvironmentOptions::put_TargetCompatibleBrowserVersion(LPCWSTR value) {
  target_version_ = value ? value : L"";
  return S_OK;
}
HRESULT EnvironmentOptions::get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) {
  if (allow == nullptr) return E_POINTER;
  *allow = single_sign_on_;
  return S_OK;
}
HRESULT EnvironmentOptions::put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) {
  single_sign_on_ = allow;
  return S_OK;
}

HRESULT EnvironmentOptions::GetCustomSchemeRegistrations(
    UINT32* count, ICoreWebView2CustomSchemeRegistration*** registrations) {
  if (count == nullptr || registrations == nullptr) return E_POINTER;
  *count = 0;
  *registrations = nullptr;
  if (schemes_.empty()) return S_OK;
  auto* list = static_cast<ICoreWebView2CustomSchemeRegistration**>(
      CoTaskMemAlloc(schemes_.size() * sizeof(ICoreWebView2CustomSchemeRegistration*)));
  if (list == nullptr) return E_OUTOFMEMORY;
  for (size_t i = 0; i < schemes_.size(); ++i) {
    // Each pointer in the array carries a reference for the caller to release; without it, that
    // release would take away the one `schemes_` holds.
    schemes_[i]->AddRef();
    list[i] = schemes_[i].get();
  }
  *registrations = list;
  *count = static_cast<UINT32>(schemes_.size());
  return S_OK;
}

HRESULT EnvironmentOptions::SetCustomSchemeRegistrations(
    UINT32 count, ICoreWebView2CustomSchemeRegistration** registrations) {
  if (count > 0 && registrations == nullptr) return E_POINTER;
  // The new list replaces the old one, and a count of 0 just clears it.
  schemes_.clear();
  for (UINT32 i = 0; i < count; ++i) add_scheme(registrations[i]);
  return S_OK;
}

}  // namespace mervo::platform::windows
