// The small COM objects the WebView2 API asks of its caller, on ComObject (MinGW-w64 has no
// WRL): completion and event handlers from a std::function, and the environment options that
// register the bridge's URI scheme. Also names the IIDs of the interfaces they implement.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "WebView2.h"
#include "platform/windows/com_object.h"
#include "platform/windows/com_ptr.h"

MERVO_COM_IID(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler);
MERVO_COM_IID(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler);
MERVO_COM_IID(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler);
MERVO_COM_IID(ICoreWebView2WebResourceRequestedEventHandler);
MERVO_COM_IID(ICoreWebView2ContentLoadingEventHandler);
MERVO_COM_IID(ICoreWebView2NavigationStartingEventHandler);
MERVO_COM_IID(ICoreWebView2NavigationCompletedEventHandler);
MERVO_COM_IID(ICoreWebView2NewWindowRequestedEventHandler);
MERVO_COM_IID(ICoreWebView2PermissionRequestedEventHandler);
MERVO_COM_IID(ICoreWebView2ProcessFailedEventHandler);
MERVO_COM_IID(ICoreWebView2AcceleratorKeyPressedEventHandler);
MERVO_COM_IID(ICoreWebView2CustomSchemeRegistration);
MERVO_COM_IID(ICoreWebView2EnvironmentOptions);
MERVO_COM_IID(ICoreWebView2EnvironmentOptions4);

namespace mervo::platform::windows {

// A COM object implementing one handler interface `I` (whose only method is Invoke(Args...))
// by calling `fn`.
template <class I, class... Args>
class Handler final : public ComObject<I> {
 public:
  explicit Handler(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  std::function<HRESULT(Args...)> fn_;
};

// A new handler, held by the returned pointer.
template <class I, class... Args, class Fn>
Com<I> make_handler(Fn&& fn) {
  return Com<I>::adopt(new Handler<I, Args...>(std::forward<Fn>(fn)));
}

// A custom URI scheme ("mervo-ipc") that pages of `allowed_origins` may send requests to.
class SchemeRegistration final : public ComObject<ICoreWebView2CustomSchemeRegistration> {
 public:
  SchemeRegistration(std::wstring scheme, std::vector<std::wstring> allowed_origins);

  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override;
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* value) override;
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL value) override;
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override;
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32 count, LPCWSTR* origins) override;
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* value) override;
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL value) override;

 private:
  std::wstring scheme_;
  std::vector<std::wstring> origins_;
  BOOL secure_ = FALSE;
  BOOL authority_ = TRUE;
};

// Environment options: the runtime version this SDK was made for, and the scheme registrations.
class EnvironmentOptions final
    : public ComObject<ICoreWebView2EnvironmentOptions, ICoreWebView2EnvironmentOptions4> {
 public:
  explicit EnvironmentOptions(std::wstring target_version);

  // Takes a reference of its own.
  void add_scheme(ICoreWebView2CustomSchemeRegistration* registration);

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override;
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override;
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override;
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override;
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override;
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override;
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override;
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) override;

  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
      UINT32* count, ICoreWebView2CustomSchemeRegistration*** registrations) override;
  HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(
      UINT32 count, ICoreWebView2CustomSchemeRegistration** registrations) override;

 private:
  std::wstring arguments_;
  std::wstring language_;
  std::wstring target_version_;
  BOOL single_sign_on_ = FALSE;
  std::vector<Com<ICoreWebView2CustomSchemeRegistration>> schemes_;
};

// A copy of `text` in memory from CoTaskMemAlloc, as COM out-strings are.
LPWSTR co_task_copy(const std::wstring& text);

}  // namespace mervo::platform::windows
