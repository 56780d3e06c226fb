// The double's engine objects: environment, controller, web view, settings, web resource
// requests and responses, headers, deferrals and event arguments; and the events the test
// fires through them.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "engine_double.h"

namespace engine_double {
namespace {

using nlohmann::json;

// How long the registration of a document-start script takes.
constexpr DWORD kScriptRegistrationMs = 150;

template <class T>
void release(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// "*" matches any run of characters.
bool wildcard_match(const std::string& pattern, const std::string& text) {
  size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// ---- headers ----

struct HeaderList {
  std::vector<std::pair<std::string, std::string>> entries;
  const std::string* find(const std::string& name) const {
    for (auto& [n, v] : entries)
      if (lower(n) == lower(name)) return &v;
    return nullptr;
  }
};

class RequestHeaders final : public EngineObject<Stub_ICoreWebView2HttpRequestHeaders> {
 public:
  explicit RequestHeaders(HeaderList list)
      : EngineObject("ICoreWebView2HttpRequestHeaders"), list_(std::move(list)) {}
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
    engine_call("ICoreWebView2HttpRequestHeaders::GetHeader");
    if (name == nullptr || value == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    const std::string* found = list_.find(narrow(name));
    if (found == nullptr) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    *value = co_copy(wide(*found));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* has) override {
    engine_call("ICoreWebView2HttpRequestHeaders::Contains");
    if (name == nullptr || has == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    *has = list_.find(narrow(name)) != nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetHeader(LPCWSTR name, LPCWSTR value) override {
    engine_call("ICoreWebView2HttpRequestHeaders::SetHeader");
    if (name == nullptr || value == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    list_.entries.emplace_back(narrow(name), narrow(value));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveHeader(LPCWSTR name) override {
    engine_call("ICoreWebView2HttpRequestHeaders::RemoveHeader");
    if (name == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    std::erase_if(list_.entries, [&](auto& e) { return lower(e.first) == lower(narrow(name)); });
    return S_OK;
  }

 private:
  HeaderList list_;
};

class ResponseHeaders final : public EngineObject<Stub_ICoreWebView2HttpResponseHeaders> {
 public:
  explicit ResponseHeaders(HeaderList list)
      : EngineObject("ICoreWebView2HttpResponseHeaders"), list_(std::move(list)) {}
  HRESULT STDMETHODCALLTYPE AppendHeader(LPCWSTR name, LPCWSTR value) override {
    engine_call("ICoreWebView2HttpResponseHeaders::AppendHeader");
    if (name == nullptr || value == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    list_.entries.emplace_back(narrow(name), narrow(value));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* has) override {
    engine_call("ICoreWebView2HttpResponseHeaders::Contains");
    if (name == nullptr || has == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    *has = list_.find(narrow(name)) != nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
    engine_call("ICoreWebView2HttpResponseHeaders::GetHeader");
    if (name == nullptr || value == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    const std::string* found = list_.find(narrow(name));
    if (found == nullptr) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    *value = co_copy(wide(*found));
    return S_OK;
  }
  json to_json() {
    std::lock_guard lock(mutex_);
    json out = json::object();
    for (auto& [n, v] : list_.entries) out[n] = v;
    return out;
  }

 private:
  HeaderList list_;
};

HeaderList parse_header_block(const std::string& block) {
  HeaderList list;
  size_t at = 0;
  while (at < block.size()) {
    size_t end = block.find("\r\n", at);
    if (end == std::string::npos) end = block.size();
    const std::string line = block.substr(at, end - at);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t value = colon + 1;
      while (value < line.size() && line[value] == ' ') ++value;
      list.entries.emplace_back(line.substr(0, colon), line.substr(value));
    }
    at = end + 2;
  }
  return list;
}

// ---- the request body: a stream that may hand out fewer bytes than asked ----

class ContentStream final : public mervo::platform::windows::ComObject<IStream> {
 public:
  ContentStream(std::string bytes, ULONG most_per_read)
      : bytes_(std::move(bytes)), most_(most_per_read == 0 ? ULONG(-1) : most_per_read) {}

  ULONG STDMETHODCALLTYPE AddRef() override {
    note_call("IStream::AddRef");
    return ComObject::AddRef();
  }
  ULONG STDMETHODCALLTYPE Release() override {
    note_call("IStream::Release");
    return ComObject::Release();
  }

  HRESULT STDMETHODCALLTYPE Read(void* into, ULONG wanted, ULONG* got) override {
    note_call("IStream::Read");
    std::lock_guard lock(mutex_);
    const size_t left = bytes_.size() - at_;
    const ULONG n = static_cast<ULONG>(std::min<size_t>({left, wanted, most_}));
    std::memcpy(into, bytes_.data() + at_, n);
    at_ += n;
    if (got != nullptr) *got = n;
    return n == 0 && wanted > 0 ? S_FALSE : S_OK;
  }
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override {
    return STG_E_ACCESSDENIED;
  }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* now) override {
    note_call("IStream::Seek");
    std::lock_guard lock(mutex_);
    int64_t base = origin == STREAM_SEEK_SET ? 0 : origin == STREAM_SEEK_CUR ? at_ : bytes_.size();
    const int64_t to = base + move.QuadPart;
    if (to < 0) return STG_E_INVALIDFUNCTION;
    at_ = std::min<size_t>(static_cast<size_t>(to), bytes_.size());
    if (now != nullptr) now->QuadPart = at_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*,
                                   ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
    note_call("IStream::Stat");
    if (stat == nullptr) return E_POINTER;
    *stat = STATSTG{};
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = bytes_.size();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

 protected:
  void last_released() override { note_release("IStream"); }

 private:
  std::mutex mutex_;
  std::string bytes_;
  size_t at_ = 0;
  size_t most_;
};

// Everything an IStream the shell hands over holds, read from where it stands.
std::string drain(IStream* stream) {
  std::string out;
  if (stream == nullptr) return out;
  char buffer[65536];
  for (;;) {
    ULONG got = 0;
    const HRESULT hr = stream->Read(buffer, sizeof buffer, &got);
    if (FAILED(hr)) break;
    out.append(buffer, got);
    if (got == 0) break;
  }
  return out;
}

// ---- web resource request and response ----

class Request final : public EngineObject<Stub_ICoreWebView2WebResourceRequest> {
 public:
  Request(std::string uri, std::string method, HeaderList headers, IStream* content)
      : EngineObject("ICoreWebView2WebResourceRequest"),
        uri_(std::move(uri)),
        method_(std::move(method)),
        headers_(new RequestHeaders(std::move(headers))),
        content_(content) {}
  ~Request() override {
    release(headers_);
    release(content_);
  }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    engine_call("ICoreWebView2WebResourceRequest::get_Uri");
    if (uri == nullptr) return E_POINTER;
    *uri = co_copy(wide(uri_));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
    engine_call("ICoreWebView2WebResourceRequest::get_Method");
    if (method == nullptr) return E_POINTER;
    *method = co_copy(wide(method_));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    engine_call("ICoreWebView2WebResourceRequest::get_Content");
    if (content == nullptr) return E_POINTER;
    *content = content_;
    if (content_ != nullptr) content_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) override {
    engine_call("ICoreWebView2WebResourceRequest::get_Headers");
    if (headers == nullptr) return E_POINTER;
    headers_->AddRef();
    *headers = headers_;
    return S_OK;
  }

 private:
  std::string uri_;
  std::string method_;
  RequestHeaders* headers_;
  IStream* content_;
};

class Response final : public EngineObject<Stub_ICoreWebView2WebResourceResponse> {
 public:
  Response(IStream* content, int status, std::string reason, HeaderList headers)
      : EngineObject("ICoreWebView2WebResourceResponse"),
        content_(content),
        status_(status),
        reason_(std::move(reason)),
        headers_(new ResponseHeaders(std::move(headers))) {
    if (content_ != nullptr) content_->AddRef();
  }
  ~Response() override {
    release(content_);
    release(headers_);
  }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    engine_call("ICoreWebView2WebResourceResponse::get_Content");
    if (content == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    *content = content_;
    if (content_ != nullptr) content_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
    engine_call("ICoreWebView2WebResourceResponse::put_Content");
    std::lock_guard lock(mutex_);
    if (content != nullptr) content->AddRef();
    release(content_);
    content_ = content;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders** headers) override {
    engine_call("ICoreWebView2WebResourceResponse::get_Headers");
    if (headers == nullptr) return E_POINTER;
    headers_->AddRef();
    *headers = headers_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override {
    engine_call("ICoreWebView2WebResourceResponse::get_StatusCode");
    if (status == nullptr) return E_POINTER;
    *status = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int status) override {
    engine_call("ICoreWebView2WebResourceResponse::put_StatusCode");
    status_ = status;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) override {
    engine_call("ICoreWebView2WebResourceResponse::get_ReasonPhrase");
    if (reason == nullptr) return E_POINTER;
    *reason = co_copy(wide(reason_));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) override {
    engine_call("ICoreWebView2WebResourceResponse::put_ReasonPhrase");
    reason_ = reason != nullptr ? narrow(reason) : "";
    return S_OK;
  }

  // What the page receives: read by the engine itself, as the real one reads the stream.
  json delivered() {
    std::lock_guard lock(mutex_);
    json out;
    out["status"] = status_;
    out["reason"] = reason_;
    out["headers"] = headers_->to_json();
    out["body"] = drain(content_);
    return out;
  }

 private:
  IStream* content_;
  int status_;
  std::string reason_;
  ResponseHeaders* headers_;
};

// ---- deferral and event arguments ----

class Deferral final : public EngineObject<Stub_ICoreWebView2Deferral> {
 public:
  explicit Deferral(std::function<void()> on_complete)
      : EngineObject("ICoreWebView2Deferral"), on_complete_(std::move(on_complete)) {}
  HRESULT STDMETHODCALLTYPE Complete() override {
    engine_call("ICoreWebView2Deferral::Complete");
    std::function<void()> done;
    {
      std::lock_guard lock(mutex_);
      if (completed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
      completed_ = true;
      done = std::move(on_complete_);
    }
    // The engine carries on on its own thread, whichever thread completed.
    post(std::move(done));
    return S_OK;
  }

 private:
  std::function<void()> on_complete_;
  bool completed_ = false;
};

// The part every deferrable event's arguments share: one deferral at most; the event's result
// is delivered when its handlers have returned and its deferral (if taken) is complete.
template <class Self>
class Deferrable {
 public:
  void set_finish(std::function<void()> finish) { finish_ = std::move(finish); }
  HRESULT take_deferral(ICoreWebView2Deferral** out) {
    if (out == nullptr) return E_POINTER;
    if (deferred_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    deferred_ = true;
    auto* self = static_cast<Self*>(this);
    self->AddRef();
    *out = new Deferral([self] {
      self->finish_now();
      self->Release();
    });
    return S_OK;
  }
  // After the handlers returned.
  void handlers_done() {
    if (!deferred_) finish_now();
  }
  void finish_now() {
    if (finish_) std::exchange(finish_, nullptr)();
  }

 private:
  bool deferred_ = false;
  std::function<void()> finish_;
};

class ResourceRequestedArgs final
    : public EngineObject<Stub_ICoreWebView2WebResourceRequestedEventArgs2>,
      public Deferrable<ResourceRequestedArgs> {
 public:
  explicit ResourceRequestedArgs(Request* request)
      : EngineObject("ICoreWebView2WebResourceRequestedEventArgs"), request_(request) {}
  ~ResourceRequestedArgs() override {
    release(request_);
    release(response_);
  }
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    engine_call("ICoreWebView2WebResourceRequestedEventArgs::get_Request");
    if (request == nullptr) return E_POINTER;
    request_->AddRef();
    *request = request_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
    engine_call("ICoreWebView2WebResourceRequestedEventArgs::get_Response");
    if (response == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    *response = response_;
    if (response_ != nullptr) response_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    engine_call("ICoreWebView2WebResourceRequestedEventArgs::put_Response");
    std::lock_guard lock(mutex_);
    if (response != nullptr) response->AddRef();
    release(response_);
    response_ = response;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    engine_call("ICoreWebView2WebResourceRequestedEventArgs::GetDeferral");
    return take_deferral(deferral);
  }
  HRESULT STDMETHODCALLTYPE
  get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
    engine_call("ICoreWebView2WebResourceRequestedEventArgs::get_ResourceContext");
    if (context == nullptr) return E_POINTER;
    *context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  get_RequestedSourceKind(COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS* kind) override {
    engine_call("ICoreWebView2WebResourceRequestedEventArgs2::get_RequestedSourceKind");
    if (kind == nullptr) return E_POINTER;
    *kind = COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
    return S_OK;
  }
  // What the page gets (read on the window thread).
  json outcome() {
    ICoreWebView2WebResourceResponse* response = nullptr;
    {
      std::lock_guard lock(mutex_);
      response = response_;
      if (response != nullptr) response->AddRef();
    }
    json out;
    if (response == nullptr) {
      out["no_response"] = true;
      return out;
    }
    out = static_cast<Response*>(response)->delivered();
    response->Release();
    return out;
  }

 private:
  Request* request_;
  ICoreWebView2WebResourceResponse* response_ = nullptr;
};

class NavigationStartingArgs final
    : public EngineObject<Stub_ICoreWebView2NavigationStartingEventArgs3> {
 public:
  NavigationStartingArgs(std::string uri, UINT64 id, bool user)
      : EngineObject("ICoreWebView2NavigationStartingEventArgs"), uri_(std::move(uri)), id_(id) {
    put_bool("IsUserInitiated", user);
    put_bool("IsRedirected", FALSE);
    put_bool("Cancel", FALSE);
  }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    engine_call("ICoreWebView2NavigationStartingEventArgs::get_Uri");
    if (uri == nullptr) return E_POINTER;
    *uri = co_copy(wide(uri_));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    engine_call("ICoreWebView2NavigationStartingEventArgs::get_NavigationId");
    if (id == nullptr) return E_POINTER;
    *id = id_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationKind(COREWEBVIEW2_NAVIGATION_KIND* kind) override {
    engine_call("ICoreWebView2NavigationStartingEventArgs3::get_NavigationKind");
    if (kind == nullptr) return E_POINTER;
    *kind = COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT;
    return S_OK;
  }
  bool cancelled() {
    BOOL cancel = FALSE;
    get_bool("Cancel", &cancel);
    return cancel != FALSE;
  }

 private:
  std::string uri_;
  UINT64 id_;
};

class ContentLoadingArgs final : public EngineObject<Stub_ICoreWebView2ContentLoadingEventArgs> {
 public:
  explicit ContentLoadingArgs(UINT64 id)
      : EngineObject("ICoreWebView2ContentLoadingEventArgs"), id_(id) {
    put_bool("IsErrorPage", FALSE);
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    engine_call("ICoreWebView2ContentLoadingEventArgs::get_NavigationId");
    if (id == nullptr) return E_POINTER;
    *id = id_;
    return S_OK;
  }

 private:
  UINT64 id_;
};

class SourceChangedArgs final : public EngineObject<Stub_ICoreWebView2SourceChangedEventArgs> {
 public:
  explicit SourceChangedArgs(bool new_document)
      : EngineObject("ICoreWebView2SourceChangedEventArgs") {
    put_bool("IsNewDocument", new_document);
  }
};

class NavigationCompletedArgs final
    : public EngineObject<Stub_ICoreWebView2NavigationCompletedEventArgs2> {
 public:
  NavigationCompletedArgs(UINT64 id, bool success, COREWEBVIEW2_WEB_ERROR_STATUS error, int status)
      : EngineObject("ICoreWebView2NavigationCompletedEventArgs"),
        id_(id),
        error_(error),
        status_(status) {
    put_bool("IsSuccess", success);
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* error) override {
    engine_call("ICoreWebView2NavigationCompletedEventArgs::get_WebErrorStatus");
    if (error == nullptr) return E_POINTER;
    *error = error_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    engine_call("ICoreWebView2NavigationCompletedEventArgs::get_NavigationId");
    if (id == nullptr) return E_POINTER;
    *id = id_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_HttpStatusCode(int* status) override {
    engine_call("ICoreWebView2NavigationCompletedEventArgs2::get_HttpStatusCode");
    if (status == nullptr) return E_POINTER;
    *status = status_;
    return S_OK;
  }

 private:
  UINT64 id_;
  COREWEBVIEW2_WEB_ERROR_STATUS error_;
  int status_;
};

class NewWindowArgs final : public EngineObject<Stub_ICoreWebView2NewWindowRequestedEventArgs3>,
                            public Deferrable<NewWindowArgs> {
 public:
  NewWindowArgs(std::string uri, bool user)
      : EngineObject("ICoreWebView2NewWindowRequestedEventArgs"), uri_(std::move(uri)) {
    put_bool("IsUserInitiated", user);
    put_bool("Handled", FALSE);
  }
  ~NewWindowArgs() override { release(new_window_); }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    engine_call("ICoreWebView2NewWindowRequestedEventArgs::get_Uri");
    if (uri == nullptr) return E_POINTER;
    *uri = co_copy(wide(uri_));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) override {
    engine_call("ICoreWebView2NewWindowRequestedEventArgs::put_NewWindow");
    std::lock_guard lock(mutex_);
    if (window != nullptr) window->AddRef();
    release(new_window_);
    new_window_ = window;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** window) override {
    engine_call("ICoreWebView2NewWindowRequestedEventArgs::get_NewWindow");
    if (window == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    *window = new_window_;
    if (new_window_ != nullptr) new_window_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    engine_call("ICoreWebView2NewWindowRequestedEventArgs::GetDeferral");
    return take_deferral(deferral);
  }
  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* name) override {
    engine_call("ICoreWebView2NewWindowRequestedEventArgs2::get_Name");
    if (name == nullptr) return E_POINTER;
    *name = co_copy(L"");
    return S_OK;
  }
  json outcome() {
    BOOL handled = FALSE;
    get_bool("Handled", &handled);
    std::lock_guard lock(mutex_);
    json out;
    out["handled"] = handled != FALSE;
    out["new_window_given"] = new_window_ != nullptr;
    // Unhandled and given no view of its own, the engine opens a pop-up window of its own.
    out["engine_popup"] = handled == FALSE && new_window_ == nullptr;
    return out;
  }

 private:
  std::string uri_;
  ICoreWebView2* new_window_ = nullptr;
};

class PermissionArgs final : public EngineObject<Stub_ICoreWebView2PermissionRequestedEventArgs3>,
                             public Deferrable<PermissionArgs> {
 public:
  PermissionArgs(std::string uri, COREWEBVIEW2_PERMISSION_KIND kind, bool user)
      : EngineObject("ICoreWebView2PermissionRequestedEventArgs"),
        uri_(std::move(uri)),
        kind_(kind) {
    put_bool("IsUserInitiated", user);
    put_bool("Handled", FALSE);
    put_bool("SavesInProfile", TRUE);
  }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    engine_call("ICoreWebView2PermissionRequestedEventArgs::get_Uri");
    if (uri == nullptr) return E_POINTER;
    *uri = co_copy(wide(uri_));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* kind) override {
    engine_call("ICoreWebView2PermissionRequestedEventArgs::get_PermissionKind");
    if (kind == nullptr) return E_POINTER;
    *kind = kind_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* state) override {
    engine_call("ICoreWebView2PermissionRequestedEventArgs::get_State");
    if (state == nullptr) return E_POINTER;
    *state = state_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE state) override {
    engine_call("ICoreWebView2PermissionRequestedEventArgs::put_State");
    state_ = state;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    engine_call("ICoreWebView2PermissionRequestedEventArgs::GetDeferral");
    return take_deferral(deferral);
  }
  json outcome() {
    json out;
    out["state"] = state_ == COREWEBVIEW2_PERMISSION_STATE_ALLOW  ? "allow"
                   : state_ == COREWEBVIEW2_PERMISSION_STATE_DENY ? "deny"
                                                                  : "default";
    BOOL handled = FALSE;
    get_bool("Handled", &handled);
    out["handled"] = handled != FALSE;
    // Left at "default" and unhandled, the engine asks the user in a prompt of its own.
    out["engine_prompt"] = state_ == COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
    return out;
  }

 private:
  std::string uri_;
  COREWEBVIEW2_PERMISSION_KIND kind_;
  COREWEBVIEW2_PERMISSION_STATE state_ = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
};

class ProcessFailedArgs final : public EngineObject<Stub_ICoreWebView2ProcessFailedEventArgs3> {
 public:
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind)
      : EngineObject("ICoreWebView2ProcessFailedEventArgs"), kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    engine_call("ICoreWebView2ProcessFailedEventArgs::get_ProcessFailedKind");
    if (kind == nullptr) return E_POINTER;
    *kind = kind_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Reason(COREWEBVIEW2_PROCESS_FAILED_REASON* reason) override {
    engine_call("ICoreWebView2ProcessFailedEventArgs2::get_Reason");
    if (reason == nullptr) return E_POINTER;
    *reason = COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ExitCode(int* code) override {
    engine_call("ICoreWebView2ProcessFailedEventArgs2::get_ExitCode");
    if (code == nullptr) return E_POINTER;
    *code = -1073741819;  // STATUS_ACCESS_VIOLATION
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ProcessDescription(LPWSTR* text) override {
    engine_call("ICoreWebView2ProcessFailedEventArgs2::get_ProcessDescription");
    if (text == nullptr) return E_POINTER;
    *text = co_copy(L"");
    return S_OK;
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// ---- settings, web view, controller, environment ----

class Settings final : public EngineObject<Stub_ICoreWebView2Settings9> {
 public:
  Settings() : EngineObject("ICoreWebView2Settings") {}
  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* agent) override {
    engine_call("ICoreWebView2Settings2::get_UserAgent");
    if (agent == nullptr) return E_POINTER;
    *agent = co_copy(L"Mozilla/5.0 (Windows NT 10.0; Win64; x64) engine-double");
    return S_OK;
  }

 protected:
  BOOL default_bool(const std::string& name) override {
    // The engine's defaults: everything on but these.
    return name == "IsPasswordAutosaveEnabled" || name == "IsNonClientRegionSupportEnabled" ? FALSE
                                                                                            : TRUE;
  }
};

class WebView;

// Whether the registration of document-start scripts is held from the start: the test asks so
// with MERVO_ENGINE_DOUBLE_HOLD_SCRIPTS (any value but empty) in the program's environment.
bool hold_scripts_at_start() {
  wchar_t value[8];
  return GetEnvironmentVariableW(L"MERVO_ENGINE_DOUBLE_HOLD_SCRIPTS", value, 8) > 0;
}

// The state the test reads back, kept by the engine for the process.
struct Record {
  std::mutex mutex;
  std::string user_data_folder;
  // The runtime version the environment's options asked for at least.
  std::string target_version;
  json schemes = json::array();
  json scripts = json::array();
  json executed = json::array();
  json navigations = json::array();
  json filters = json::array();
  json requested = json::array();  // the URLs given to Navigate, as it was called
  // Per view: the scripts whose registration has completed.
  std::map<const WebView*, int> active_scripts;
  std::vector<WebView*> views;  // every view made, newest last (each holds a reference)
  // Registrations whose completion the test holds back (release_scripts lets them go).
  bool holding_scripts = hold_scripts_at_start();
  std::vector<std::function<void()>> held_scripts;
};
Record& record() {
  static Record r;
  return r;
}

class WebView final : public EngineObject<Stub_ICoreWebView2_27> {
 public:
  WebView() : EngineObject("ICoreWebView2"), settings_(new Settings) {}
  ~WebView() override { release(settings_); }

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    engine_call("ICoreWebView2::get_Settings");
    if (settings == nullptr) return E_POINTER;
    settings_->AddRef();
    *settings = settings_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
    engine_call("ICoreWebView2::get_Source");
    if (uri == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    *uri = co_copy(wide(source_));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    engine_call("ICoreWebView2::Navigate");
    if (uri == nullptr) return E_INVALIDARG;
    if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    const std::string target = narrow(uri);
    {
      std::lock_guard lock(record().mutex);
      record().requested.push_back(target);
    }
    AddRef();
    post([this, target] {
      start_navigation(target, false, -1);
      Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
    engine_call("ICoreWebView2::NavigateToString");
    if (html == nullptr) return E_INVALIDARG;
    AddRef();
    post([this] {
      start_navigation("about:blank", false, -1);
      Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reload() override {
    engine_call("ICoreWebView2::Reload");
    if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    std::string again;
    {
      std::lock_guard lock(mutex_);
      again = source_;
    }
    AddRef();
    post([this, again] {
      start_navigation(again, false, -1);
      Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Stop() override {
    engine_call("ICoreWebView2::Stop");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* can) override {
    engine_call("ICoreWebView2::get_CanGoBack");
    if (can == nullptr) return E_POINTER;
    *can = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* can) override {
    engine_call("ICoreWebView2::get_CanGoForward");
    if (can == nullptr) return E_POINTER;
    *can = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
    engine_call("ICoreWebView2::AddScriptToExecuteOnDocumentCreated");
    if (script == nullptr) return E_INVALIDARG;
    int index = 0;
    {
      std::lock_guard lock(record().mutex);
      index = static_cast<int>(record().scripts.size());
      record().scripts.push_back(narrow(script));
    }
    // Registered a moment later, as the real engine's is: a document committed before then
    // runs without it. While the test holds registrations, the completion waits for its word.
    if (done != nullptr) done->AddRef();
    const WebView* view = this;
    auto complete = [done, index, view] {
      std::thread([done, index, view] {
        Sleep(kScriptRegistrationMs);
        post([done, index, view] {
          {
            std::lock_guard lock(record().mutex);
            ++record().active_scripts[view];
          }
          if (done == nullptr) return;
          done->Invoke(S_OK, wide("script-" + std::to_string(index)).c_str());
          done->Release();
        });
      }).detach();
    };
    {
      std::lock_guard lock(record().mutex);
      if (record().holding_scripts) {
        record().held_scripts.push_back(std::move(complete));
        return S_OK;
      }
    }
    complete();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override {
    engine_call("ICoreWebView2::RemoveScriptToExecuteOnDocumentCreated");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* done) override {
    engine_call("ICoreWebView2::ExecuteScript");
    if (script == nullptr) return E_INVALIDARG;
    if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    {
      std::lock_guard lock(record().mutex);
      record().executed.push_back(narrow(script));
    }
    if (done != nullptr) done->AddRef();
    post([done] {
      if (done == nullptr) return;
      done->Invoke(S_OK, L"null");
      done->Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    engine_call("ICoreWebView2::AddWebResourceRequestedFilter");
    if (uri == nullptr) return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    filters_.push_back(narrow(uri));
    std::lock_guard record_lock(record().mutex);
    record().filters.push_back({{"uri", narrow(uri)}, {"context", static_cast<int>(context)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  RemoveWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
    engine_call("ICoreWebView2::RemoveWebResourceRequestedFilter");
    if (uri == nullptr) return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    std::erase(filters_, narrow(uri));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* id) override {
    engine_call("ICoreWebView2::get_BrowserProcessId");
    if (id == nullptr) return E_POINTER;
    *id = GetCurrentProcessId();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) override {
    engine_call("ICoreWebView2::get_DocumentTitle");
    if (title == nullptr) return E_POINTER;
    *title = co_copy(L"");
    return S_OK;
  }

  // ---- the engine's own side (window thread) ----

  // A navigation: NavigationStarting (which may cancel it), then, with the document fetched,
  // SourceChanged, ContentLoading and NavigationCompleted. `result` (when >= 0) gets the outcome.
  void start_navigation(const std::string& uri, bool user, int result) {
    if (closed_) return;
    const UINT64 id = ++navigation_ids_;
    auto* starting = new NavigationStartingArgs(uri, id, user);
    fire<ICoreWebView2NavigationStartingEventHandler>(
        "NavigationStarting", static_cast<ICoreWebView2*>(this),
        static_cast<ICoreWebView2NavigationStartingEventArgs*>(starting));
    const bool cancelled = starting->cancelled();
    starting->Release();
    if (cancelled) {
      record_line("navigation cancelled " + uri.substr(0, 160));
      {
        std::lock_guard lock(record().mutex);
        record().navigations.push_back({{"url", uri}, {"cancelled", true}, {"user", user}});
      }
      complete_navigation(id, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, 0);
      if (result >= 0) set_result(result, {{"cancelled", true}});
      return;
    }
    if (uri.rfind("http://", 0) == 0) {
      AddRef();
      std::thread([this, uri, id, user, result] {
        HttpAnswer answer = http_get(uri);
        post([this, uri, id, user, result, answer = std::move(answer)] {
          commit(uri, id, user, answer, result);
          Release();
        });
      }).detach();
      return;
    }
    HttpAnswer local;
    local.status = 200;
    commit(uri, id, user, local, result);
  }

  void commit(const std::string& uri, UINT64 id, bool user, const HttpAnswer& answer, int result) {
    if (closed_) return;
    {
      std::lock_guard lock(mutex_);
      source_ = uri;
    }
    record_line("navigation " + std::to_string(answer.status) + " " + uri.substr(0, 160));
    {
      std::lock_guard lock(record().mutex);
      json entry = {{"url", uri},
                    {"cancelled", false},
                    {"user", user},
                    {"status", answer.status},
                    {"error", answer.error},
                    {"size", answer.body.size()},
                    {"body", answer.body.substr(0, 1 << 20)},
                    // The document-start scripts this document runs.
                    {"scripts_active", record().active_scripts[this]}};
      record().navigations.push_back(std::move(entry));
    }
    fire_source_changed(true);
    auto* loading = new ContentLoadingArgs(id);
    fire<ICoreWebView2ContentLoadingEventHandler>(
        "ContentLoading", static_cast<ICoreWebView2*>(this),
        static_cast<ICoreWebView2ContentLoadingEventArgs*>(loading));
    loading->Release();
    const bool ok = answer.status >= 200 && answer.status < 400;
    complete_navigation(id, ok,
                        ok ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN
                           : COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED,
                        answer.status);
    if (result >= 0) set_result(result, {{"cancelled", false}, {"status", answer.status}});
  }

  void fire_source_changed(bool new_document) {
    auto* changed = new SourceChangedArgs(new_document);
    fire<ICoreWebView2SourceChangedEventHandler>(
        "SourceChanged", static_cast<ICoreWebView2*>(this),
        static_cast<ICoreWebView2SourceChangedEventArgs*>(changed));
    changed->Release();
  }

  void complete_navigation(UINT64 id, bool ok, COREWEBVIEW2_WEB_ERROR_STATUS error, int status) {
    auto* completed = new NavigationCompletedArgs(id, ok, error, status);
    fire<ICoreWebView2NavigationCompletedEventHandler>(
        "NavigationCompleted", static_cast<ICoreWebView2*>(this),
        static_cast<ICoreWebView2NavigationCompletedEventArgs*>(completed));
    completed->Release();
  }

  // history.pushState: the source changes, no new document.
  void push_state(const std::string& uri) {
    {
      std::lock_guard lock(mutex_);
      source_ = uri;
    }
    fire_source_changed(false);
  }

  bool filtered(const std::string& uri) {
    std::lock_guard lock(mutex_);
    for (auto& f : filters_)
      if (wildcard_match(f, uri)) return true;
    return false;
  }

  void mark_closed() { closed_ = true; }
  bool closed() const { return closed_; }
  std::string source() {
    std::lock_guard lock(mutex_);
    return source_;
  }
  Settings* settings() { return settings_; }

 private:
  Settings* settings_;
  std::string source_ = "about:blank";
  std::vector<std::string> filters_;
  UINT64 navigation_ids_ = 0;
  std::atomic<bool> closed_{false};
};

class Controller final : public EngineObject<Stub_ICoreWebView2Controller4> {
 public:
  Controller(HWND parent, WebView* view)
      : EngineObject("ICoreWebView2Controller"), parent_(parent), view_(view) {
    put_bool("IsVisible", TRUE);
  }
  ~Controller() override { release(view_); }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
    engine_call("ICoreWebView2Controller::get_CoreWebView2");
    if (view == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    *view = view_;
    if (view_ != nullptr) view_->AddRef();
    return view_ != nullptr ? S_OK : HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override {
    engine_call("ICoreWebView2Controller::get_Bounds");
    if (bounds == nullptr) return E_POINTER;
    *bounds = bounds_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    engine_call("ICoreWebView2Controller::put_Bounds");
    bounds_ = bounds;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* zoom) override {
    engine_call("ICoreWebView2Controller::get_ZoomFactor");
    if (zoom == nullptr) return E_POINTER;
    *zoom = zoom_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double zoom) override {
    engine_call("ICoreWebView2Controller::put_ZoomFactor");
    zoom_ = zoom;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double zoom) override {
    engine_call("ICoreWebView2Controller::SetBoundsAndZoomFactor");
    bounds_ = bounds;
    zoom_ = zoom;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
    engine_call("ICoreWebView2Controller::MoveFocus");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override {
    engine_call("ICoreWebView2Controller::get_ParentWindow");
    if (parent == nullptr) return E_POINTER;
    *parent = parent_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) override {
    engine_call("ICoreWebView2Controller::put_ParentWindow");
    parent_ = parent;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    engine_call("ICoreWebView2Controller::NotifyParentWindowPositionChanged");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    engine_call("ICoreWebView2Controller::Close");
    closed_ = true;
    std::lock_guard lock(mutex_);
    if (view_ != nullptr) view_->mark_closed();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_RasterizationScale(double* scale) override {
    engine_call("ICoreWebView2Controller3::get_RasterizationScale");
    if (scale == nullptr) return E_POINTER;
    *scale = scale_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_RasterizationScale(double scale) override {
    engine_call("ICoreWebView2Controller3::put_RasterizationScale");
    scale_ = scale;
    return S_OK;
  }
  json state() {
    json out = properties();
    out["bounds"] = {bounds_.left, bounds_.top, bounds_.right, bounds_.bottom};
    out["closed"] = closed_.load();
    out["zoom"] = zoom_;
    out["events"] = handler_counts();
    return out;
  }

 protected:
  BOOL default_bool(const std::string& name) override {
    return name == "AllowExternalDrop" || name == "IsVisible" ? TRUE : FALSE;
  }

 private:
  HWND parent_;
  WebView* view_;
  RECT bounds_{};
  double zoom_ = 1.0;
  double scale_ = 1.0;
  std::atomic<bool> closed_{false};
};

Controller*& current_controller() {
  static Controller* c = nullptr;
  return c;
}

class Environment final : public EngineObject<Stub_ICoreWebView2Environment> {
 public:
  Environment() : EngineObject("ICoreWebView2Environment") {}
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    engine_call("ICoreWebView2Environment::CreateCoreWebView2Controller");
    if (done == nullptr) return E_POINTER;
    if (!IsWindow(parent)) return E_INVALIDARG;
    done->AddRef();
    post([parent, done] {
      auto* view = new WebView;
      view->AddRef();
      {
        std::lock_guard lock(record().mutex);
        record().views.push_back(view);
      }
      auto* controller = new Controller(parent, view);
      controller->AddRef();
      current_controller() = controller;  // the engine's own reference
      done->Invoke(S_OK, controller);
      done->Release();
      controller->Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** response) override {
    engine_call("ICoreWebView2Environment::CreateWebResourceResponse");
    if (response == nullptr) return E_POINTER;
    *response = new Response(content, status, reason != nullptr ? narrow(reason) : "",
                             parse_header_block(headers != nullptr ? narrow(headers) : ""));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
    engine_call("ICoreWebView2Environment::get_BrowserVersionString");
    if (version == nullptr) return E_POINTER;
    *version = co_copy(L"131.0.2903.40");
    return S_OK;
  }
};

WebView* newest_view() {
  std::lock_guard lock(record().mutex);
  return record().views.empty() ? nullptr : record().views.back();
}

void record_options(ICoreWebView2EnvironmentOptions* options) {
  if (options == nullptr) return;
  LPWSTR target = nullptr;
  if (SUCCEEDED(options->get_TargetCompatibleBrowserVersion(&target)) && target != nullptr) {
    std::lock_guard lock(record().mutex);
    record().target_version = narrow(target);
    CoTaskMemFree(target);
  }
  ICoreWebView2EnvironmentOptions4* with_schemes = nullptr;
  if (FAILED(options->QueryInterface(IID_ICoreWebView2EnvironmentOptions4,
                                     reinterpret_cast<void**>(&with_schemes))))
    return;
  UINT32 count = 0;
  ICoreWebView2CustomSchemeRegistration** list = nullptr;
  if (SUCCEEDED(with_schemes->GetCustomSchemeRegistrations(&count, &list))) {
    for (UINT32 i = 0; i < count; ++i) {
      json scheme;
      LPWSTR name = nullptr;
      if (SUCCEEDED(list[i]->get_SchemeName(&name)) && name != nullptr) {
        scheme["name"] = narrow(name);
        CoTaskMemFree(name);
      }
      UINT32 origins = 0;
      LPWSTR* allowed = nullptr;
      scheme["origins"] = json::array();
      if (SUCCEEDED(list[i]->GetAllowedOrigins(&origins, &allowed))) {
        for (UINT32 j = 0; j < origins; ++j) {
          scheme["origins"].push_back(narrow(allowed[j]));
          CoTaskMemFree(allowed[j]);
        }
        CoTaskMemFree(allowed);
      }
      list[i]->Release();
      std::lock_guard lock(record().mutex);
      record().schemes.push_back(std::move(scheme));
    }
    CoTaskMemFree(list);
  }
  with_schemes->Release();
}

}  // namespace

// ---- the loader's exports ----

// The installed runtime's version: MERVO_ENGINE_DOUBLE_BROWSER_VERSION when set (an older
// runtime, for the test of one), otherwise the engine's own.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  note_call("GetAvailableCoreWebView2BrowserVersionString");
  if (version == nullptr) return E_POINTER;
  wchar_t given[64] = {};
  const DWORD length = GetEnvironmentVariableW(L"MERVO_ENGINE_DOUBLE_BROWSER_VERSION", given, 64);
  *version = co_copy(length > 0 && length < 64 ? std::wstring(given, length) : L"131.0.2903.40");
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  attach_window_thread();
  note_call("CreateCoreWebView2EnvironmentWithOptions");
  if (done == nullptr) return E_POINTER;
  {
    std::lock_guard lock(record().mutex);
    record().user_data_folder = user_data_folder != nullptr ? narrow(user_data_folder) : "";
  }
  record_options(options);
  start_control_server();
  done->AddRef();
  post([done] {
    auto* environment = new Environment;
    done->Invoke(S_OK, environment);
    done->Release();
    environment->Release();
  });
  return S_OK;
}

// ---- what the test asks ----

json engine_state() {
  json out;
  WebView* view = newest_view();
  {
    std::lock_guard lock(record().mutex);
    out["user_data_folder"] = record().user_data_folder;
    out["target_version"] = record().target_version;
    out["schemes"] = record().schemes;
    out["scripts"] = record().scripts;
    out["executed"] = record().executed;
    out["filters"] = record().filters;
    out["requested"] = record().requested;
    out["scripts_held"] = record().held_scripts.size();
    out["holding_scripts"] = record().holding_scripts;
    out["views"] = record().views.size();
    json navigations = record().navigations;
    for (auto& n : navigations)
      if (n.contains("body")) n["body"] = base64_encode(n["body"].get<std::string>());
    out["navigations"] = std::move(navigations);
  }
  out["window_thread"] = window_thread_id();
  if (view != nullptr) {
    out["source"] = view->source();
    out["settings"] = view->settings()->properties();
    out["view_events"] = view->handler_counts();
    out["view_closed"] = view->closed();
  }
  if (current_controller() != nullptr) out["controller"] = current_controller()->state();
  return out;
}

json page_request(const json& spec) {
  WebView* view = newest_view();
  if (view == nullptr) return {{"error", "no web view yet"}};
  const std::string uri = spec.value("uri", "");
  HeaderList headers;
  const json header_spec = spec.value("headers", json::object());
  for (auto& [name, value] : header_spec.items())
    headers.entries.emplace_back(name, value.get<std::string>());
  std::string body;
  if (spec.contains("body_file")) {
    std::ifstream file(std::filesystem::path(wide(spec["body_file"].get<std::string>())),
                       std::ios::binary);
    const auto offset = spec.value("body_offset", uint64_t{0});
    const auto length = spec.value("body_length", uint64_t{0});
    file.seekg(static_cast<std::streamoff>(offset));
    body.resize(length);
    file.read(body.data(), static_cast<std::streamsize>(length));
    body.resize(static_cast<size_t>(file.gcount()));
  } else {
    body = base64_decode(spec.value("body_base64", ""));
  }
  const int id = new_result_id();
  if (!view->filtered(uri)) {
    // No filter matches: the engine goes to the network itself (a custom scheme fails there).
    set_result(id, {{"not_filtered", true}});
    return {{"id", id}};
  }
  // "no_body": the engine hands over no content stream at all.
  IStream* content = spec.value("no_body", false)
                         ? nullptr
                         : new ContentStream(std::move(body), spec.value("most_per_read", 0u));
  auto* request = new Request(uri, spec.value("method", "POST"), std::move(headers), content);
  auto* args = new ResourceRequestedArgs(request);
  args->AddRef();
  args->set_finish([args, id] {
    set_result(id, args->outcome());
    args->Release();
  });
  view->fire<ICoreWebView2WebResourceRequestedEventHandler>(
      "WebResourceRequested", static_cast<ICoreWebView2*>(view),
      static_cast<ICoreWebView2WebResourceRequestedEventArgs*>(args));
  args->handlers_done();
  args->Release();
  return {{"id", id}};
}

json page_navigation(const json& spec) {
  WebView* view = newest_view();
  if (view == nullptr) return {{"error", "no web view yet"}};
  const int id = new_result_id();
  view->start_navigation(spec.value("url", ""), spec.value("user", true), id);
  return {{"id", id}};
}

json page_push_state(const json& spec) {
  WebView* view = newest_view();
  if (view == nullptr) return {{"error", "no web view yet"}};
  view->push_state(spec.value("url", ""));
  return {{"source", view->source()}};
}

json page_new_window(const json& spec) {
  WebView* view = newest_view();
  if (view == nullptr) return {{"error", "no web view yet"}};
  const int id = new_result_id();
  auto* args = new NewWindowArgs(spec.value("url", ""), spec.value("user", true));
  args->AddRef();
  args->set_finish([args, id] {
    set_result(id, args->outcome());
    args->Release();
  });
  view->fire<ICoreWebView2NewWindowRequestedEventHandler>(
      "NewWindowRequested", static_cast<ICoreWebView2*>(view),
      static_cast<ICoreWebView2NewWindowRequestedEventArgs*>(args));
  args->handlers_done();
  args->Release();
  return {{"id", id}};
}

json page_permission(const json& spec) {
  WebView* view = newest_view();
  if (view == nullptr) return {{"error", "no web view yet"}};
  const int id = new_result_id();
  auto* args =
      new PermissionArgs(spec.value("uri", ""),
                         static_cast<COREWEBVIEW2_PERMISSION_KIND>(spec.value(
                             "kind", static_cast<int>(COREWEBVIEW2_PERMISSION_KIND_CAMERA))),
                         spec.value("user", true));
  args->AddRef();
  args->set_finish([args, id] {
    set_result(id, args->outcome());
    args->Release();
  });
  view->fire<ICoreWebView2PermissionRequestedEventHandler>(
      "PermissionRequested", static_cast<ICoreWebView2*>(view),
      static_cast<ICoreWebView2PermissionRequestedEventArgs*>(args));
  args->handlers_done();
  args->Release();
  return {{"id", id}};
}

json release_scripts(const json&) {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(record().mutex);
    record().holding_scripts = false;
    held.swap(record().held_scripts);
  }
  for (auto& complete : held) complete();
  return {{"released", held.size()}};
}

json engine_process_failed(const json& spec) {
  WebView* view = newest_view();
  if (view == nullptr) return {{"error", "no web view yet"}};
  const auto kind = static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(
      spec.value("kind", static_cast<int>(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED)));
  // With the browser process gone, the view and its controller are dead for good.
  if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) view->mark_closed();
  auto* args = new ProcessFailedArgs(kind);
  view->fire<ICoreWebView2ProcessFailedEventHandler>(
      "ProcessFailed", static_cast<ICoreWebView2*>(view),
      static_cast<ICoreWebView2ProcessFailedEventArgs*>(args));
  args->Release();
  return {{"fired", true}};
}

}  // namespace engine_double
