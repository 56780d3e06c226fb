// The engine double: a stand-in WebView2Loader.dll, laid beside the unchanged program, whose
// "engine" is a set of COM objects of the WebView2 interfaces the shell uses. It records every
// call into it with the calling thread, and every last release of an object it made, in the log
// file named by MERVO_ENGINE_DOUBLE_LOG (one line each, written as it happens, so the record
// covers the process up to its end):
//   window-thread <tid>        the thread that created the environment (the shell's window thread)
//   control-port <port>        the loopback port the test drives the double through
//   call <tid> <what>          a call into one of the double's objects ("Interface::Method")
//   release <tid> <kind>       the last release of one of its objects
//   navigation <status> <url>  a document committed (status 0: not fetched; "cancelled")
//
// The test drives it over one loopback TCP connection, one JSON object a line each way
// (control.cpp lists the operations). Events fire on the window thread, as the real engine's do.
// With MERVO_ENGINE_DOUBLE_HOLD_SCRIPTS set (not empty) in its environment, the double holds the
// completion of every AddScriptToExecuteOnDocumentCreated until the test releases them; with
// MERVO_ENGINE_DOUBLE_BROWSER_VERSION set, it reports that version as the installed runtime's.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "WebView2.h"
#include "platform/windows/com_object.h"
#include "webview2_stubs.h"

namespace engine_double {

// ---- the record ----
void record_line(const std::string& line);
void note_call(const std::string& what);
void note_release(const std::string& kind);

// ---- the window thread ----
// Made on the first environment's thread: the double's own message-only window there.
void attach_window_thread();
DWORD window_thread_id();
// Runs `task` later on the window thread (from any thread).
void post(std::function<void()> task);
// Runs `task` on the window thread and waits for it (the control thread's way in); false when
// the window thread did not take it within `timeout_ms`.
bool run_on_window_thread(const std::function<void()>& task, DWORD timeout_ms);

// ---- results of what the test started, read back by it ----
int new_result_id();
void set_result(int id, nlohmann::json result);
// The result once set, waiting up to `timeout_ms`; null when not set by then.
nlohmann::json wait_result(int id, DWORD timeout_ms);

// ---- text ----
std::string narrow(const wchar_t* text);
std::wstring wide(const std::string& text);
LPWSTR co_copy(const std::wstring& text);
std::string base64_encode(const std::string& bytes);
std::string base64_decode(const std::string& text);

// Starts the control server once; records its port.
void start_control_server();

// An HTTP/1.1 GET over Winsock, for the pages the view is navigated to.
struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string error;
  std::string body;
};
HttpAnswer http_get(const std::string& url);

// ---- the objects ----

// A COM object of the double: ComObject's counting, each AddRef and Release recorded as a call,
// its last release recorded, events' handlers and BOOL properties kept per object.
template <class... Stubs>
class EngineObject : public mervo::platform::windows::ComObject<Stubs...> {
  using Base = mervo::platform::windows::ComObject<Stubs...>;

 public:
  explicit EngineObject(std::string kind) : kind_(std::move(kind)) {}

  ULONG STDMETHODCALLTYPE AddRef() override {
    note_call(kind_ + "::AddRef");
    return Base::AddRef();
  }
  ULONG STDMETHODCALLTYPE Release() override {
    note_call(kind_ + "::Release");
    return Base::Release();
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    note_call(kind_ + "::QueryInterface");
    return Base::QueryInterface(riid, out);
  }

  void engine_call(const char* what) override { note_call(what); }
  HRESULT add_handler(const char* event, IUnknown* handler,
                      EventRegistrationToken* token) override {
    if (handler == nullptr || token == nullptr) return E_POINTER;
    static std::atomic<int64_t> next{1};
    token->value = next++;
    handler->AddRef();
    std::lock_guard lock(mutex_);
    handlers_[event][token->value] = handler;
    return S_OK;
  }
  HRESULT remove_handler(const char* event, EventRegistrationToken token) override {
    IUnknown* handler = nullptr;
    {
      std::lock_guard lock(mutex_);
      auto& list = handlers_[event];
      auto it = list.find(token.value);
      if (it == list.end()) return S_OK;
      handler = it->second;
      list.erase(it);
    }
    handler->Release();
    return S_OK;
  }
  HRESULT get_bool(const char* name, BOOL* value) override {
    if (value == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    auto it = bools_.find(name);
    *value = it == bools_.end() ? default_bool(name) : it->second;
    return S_OK;
  }
  HRESULT put_bool(const char* name, BOOL value) override {
    std::lock_guard lock(mutex_);
    bools_[name] = value;
    return S_OK;
  }
  HRESULT not_implemented(const char*) override { return E_NOTIMPL; }

  // The handlers of `event`, each with a reference of its own for the caller to release.
  std::vector<IUnknown*> handlers_of(const std::string& event) {
    std::vector<IUnknown*> out;
    std::lock_guard lock(mutex_);
    for (auto& [token, handler] : handlers_[event]) {
      handler->AddRef();
      out.push_back(handler);
    }
    return out;
  }
  // Calls every handler of `event` (on the window thread) with `args`.
  template <class Handler, class... Args>
  void fire(const std::string& event, Args... args) {
    for (IUnknown* handler : handlers_of(event)) {
      static_cast<Handler*>(handler)->Invoke(args...);
      handler->Release();
    }
  }
  nlohmann::json properties() {
    std::lock_guard lock(mutex_);
    nlohmann::json out = nlohmann::json::object();
    for (auto& [name, value] : bools_) out[name] = value != FALSE;
    return out;
  }
  nlohmann::json handler_counts() {
    std::lock_guard lock(mutex_);
    nlohmann::json out = nlohmann::json::object();
    for (auto& [event, list] : handlers_)
      if (!list.empty()) out[event] = list.size();
    return out;
  }

 protected:
  virtual BOOL default_bool(const std::string&) { return TRUE; }
  void last_released() override { note_release(kind_); }
  void* find_interface(REFIID riid) override {
    if (IsEqualIID(riid, IID_IUnknown)) return Base::find_interface(riid);
    void* found = nullptr;
    ((found == nullptr && Stubs::answers(riid) ? (found = static_cast<Stubs*>(this), 0) : 0), ...);
    return found;
  }

  std::string kind_;
  std::mutex mutex_;

 private:
  std::map<std::string, std::map<int64_t, IUnknown*>> handlers_;
  std::map<std::string, BOOL> bools_;
};

}  // namespace engine_double

namespace engine_double {

// ---- what the test asks of the engine (each on the window thread) ----
nlohmann::json engine_state();
// Each starts an event and returns the id of its result (wait_result).
nlohmann::json page_request(const nlohmann::json& spec);
nlohmann::json page_navigation(const nlohmann::json& spec);
nlohmann::json page_push_state(const nlohmann::json& spec);
nlohmann::json page_new_window(const nlohmann::json& spec);
nlohmann::json page_permission(const nlohmann::json& spec);
nlohmann::json engine_process_failed(const nlohmann::json& spec);
// Completes the held registrations of document-start scripts and holds no more.
nlohmann::json release_scripts(const nlohmann::json& spec);

}  // namespace engine_double
