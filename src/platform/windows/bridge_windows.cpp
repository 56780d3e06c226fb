// The command bridge on Windows: calls arrive as WebResourceRequested on the bridge's own scheme;
// the caller is checked before anything of the body is read, the body is read as it comes, and
// the call waits for its answer under the request's deferral. The event arguments and the
// deferral stay in the app's table of open calls on the window thread: the worker that answers
// knows the call by its id only, and its answer comes back to the window thread to be sent.
// Calls still open when their window goes are answered then.
#include <shlwapi.h>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "platform/windows/webview2_com.h"
#include "platform/windows/window_thread.h"
#include "platform/windows/windows_app.h"
#include "platform/windows/windows_text.h"

namespace mervo::platform::windows {
namespace {

constexpr wchar_t kIpcFilter[] = L"mervo-ipc://*";
constexpr std::string_view kWindowGoneText = "The window closed before the command answered";

BridgeResponse refusal(std::string_view text) {
  return BridgeResponse{400, "text/plain; charset=utf-8", std::string(text)};
}

const wchar_t* reason_phrase(int status) {
  switch (status) {
    case 200:
      return L"OK";
    case 503:
      return L"Service Unavailable";
    default:
      return L"Bad Request";
  }
}

std::string header(ICoreWebView2HttpRequestHeaders* headers, const wchar_t* name) {
  BOOL has = FALSE;
  if (headers == nullptr || FAILED(headers->Contains(name, &has)) || !has) return {};
  LPWSTR value = nullptr;
  if (FAILED(headers->GetHeader(name, &value))) return {};
  return take_co_string(value);
}

// Whether the Content-Type carries this run's bridge key ("...;mervo-bridge=KEY").
bool carries_bridge_key(std::string_view content_type, const std::string& key) {
  constexpr std::string_view kParameter = "mervo-bridge=";
  std::string_view given;
  size_t at = 0;
  while ((at = content_type.find(';', at)) != std::string_view::npos) {
    ++at;
    while (at < content_type.size() && content_type[at] == ' ') ++at;
    if (content_type.substr(at, kParameter.size()) == kParameter) {
      given = content_type.substr(at + kParameter.size());
      given = given.substr(0, given.find(';'));
      break;
    }
  }
  if (given.size() != key.size() || key.empty()) return false;
  // Compared in full whatever the first difference, so the time taken tells nothing.
  unsigned char differ = 0;
  for (size_t i = 0; i < key.size(); ++i) differ |= static_cast<unsigned char>(given[i] ^ key[i]);
  return differ == 0;
}

// The whole body, read as it comes: nothing is allocated for a size the request declares.
Result<std::vector<uint8_t>> read_body(IStream* stream) {
  std::vector<uint8_t> body;
  if (stream == nullptr) return body;
  constexpr ULONG kChunk = 64 * 1024;
  size_t used = 0;
  for (;;) {
    if (body.size() < used + kChunk) body.resize(std::max(body.size() * 2, used + kChunk));
    ULONG got = 0;
    const HRESULT hr = stream->Read(body.data() + used, kChunk, &got);
    if (FAILED(hr)) return std::unexpected(hresult_text(hr));
    used += got;
    if (hr == S_FALSE || got == 0) break;
  }
  body.resize(used);
  return body;
}

// Sends `answer` as the response of the request and completes its deferral. Window thread.
void send_response(WindowsApp& app, ICoreWebView2WebResourceRequestedEventArgs* args,
                   ICoreWebView2Deferral* deferral, const std::string& origin,
                   const BridgeResponse& answer) {
  if (app.environment_) {
    Com<IStream> content = Com<IStream>::adopt(SHCreateMemStream(
        reinterpret_cast<const BYTE*>(answer.body.data()), static_cast<UINT>(answer.body.size())));
    const std::wstring headers = wide(fmt::format(
        "Content-Type: {}\r\nAccess-Control-Allow-Origin: {}\r\nCache-Control: no-store",
        answer.content_type, origin.empty() ? "null" : origin));
    Com<ICoreWebView2WebResourceResponse> response;
    if (SUCCEEDED(app.environment_->CreateWebResourceResponse(content.get(), answer.status,
                                                              reason_phrase(answer.status),
                                                              headers.c_str(), response.put())))
      args->put_Response(response.get());
  }
  if (deferral != nullptr) deferral->Complete();
}

// The answer of open call `id`, on the window thread; nothing when the call was already
// answered (its window went).
void finish_call(WindowsApp& app, uint64_t id, const BridgeResponse& answer) {
  auto it = app.open_calls_.find(id);
  if (it == app.open_calls_.end()) return;
  OpenCall call = std::move(it->second);
  app.open_calls_.erase(it);
  send_response(app, call.args.get(), call.deferral.get(), call.origin, answer);
}

HRESULT on_web_resource_requested(WindowsApp& app, ICoreWebView2* sender,
                                  ICoreWebView2WebResourceRequestedEventArgs* args) {
  const BridgeHooks& bridge = app.hooks_.bridge;
  Com<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put()))) return S_OK;
  LPWSTR uri_text = nullptr;
  request->get_Uri(&uri_text);
  std::string uri = take_co_string(uri_text);
  // Only the bridge's own scheme is answered here.
  if (uri.rfind("mervo-ipc:", 0) != 0) return S_OK;
  LPWSTR method_text = nullptr;
  request->get_Method(&method_text);
  const std::string method = take_co_string(method_text);
  Com<ICoreWebView2HttpRequestHeaders> headers;
  request->get_Headers(headers.put());
  const std::string origin = header(headers.get(), L"Origin");

  // Answered within this handler: no deferral needed.
  auto respond_now = [&](const BridgeResponse& answer) {
    send_response(app, args, nullptr, origin, answer);
  };
  if (method != "POST") {
    respond_now(refusal(kNotPostText));
    return S_OK;
  }
  if (!bridge.admit || !bridge.call) {
    respond_now(refusal(kNoBridgeText));
    return S_OK;
  }
  auto window = app.window_of_view(sender);
  BridgeRequest call{window ? window->label() : "", window ? window->document_.url() : "", origin,
                     uri};
  // The caller is checked before anything of the body is read.
  if (auto admitted = bridge.admit(app, call); !admitted) {
    respond_now(refusal(admitted.error().message));
    return S_OK;
  }
  if (!carries_bridge_key(header(headers.get(), L"Content-Type"), bridge.key)) {
    respond_now(refusal(kNotFromBridgeText));
    return S_OK;
  }
  Com<IStream> content;
  request->get_Content(content.put());
  // The engine gives no content stream for a request without a body, and may give none where
  // the page sent one (a body it could not hand over): the bridge tells the two apart by the
  // call's layout.
  call.body_arrived = content.get() != nullptr;
  auto body = read_body(content.get());
  content = {};
  if (!body) {
    respond_now(refusal(std::string(kUnreadableBodyText) + body.error().message));
    return S_OK;
  }
  OpenCall open{
      call.window_label, origin, Com<ICoreWebView2WebResourceRequestedEventArgs>::ref(args), {}};
  if (FAILED(args->GetDeferral(open.deferral.put()))) return S_OK;
  const uint64_t id = app.next_call_id_++;
  app.open_calls_.emplace(id, std::move(open));
  WindowsApp* owner = &app;
  bridge.call(app, std::move(call), std::move(*body), [owner, id](BridgeResponse answer) {
    // Any thread: only the id travels; the engine's objects are touched on the window thread.
    (void)windows::post_to_window_thread(
        [owner, id, answer = std::move(answer)] { finish_call(*owner, id, answer); });
  });
  return S_OK;
}

}  // namespace

void attach_bridge(WindowsApp& app, ICoreWebView2* view) {
  view->AddWebResourceRequestedFilter(kIpcFilter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  EventRegistrationToken token{};
  auto requested = make_handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                ICoreWebView2WebResourceRequestedEventArgs*>(
      [&app](ICoreWebView2* sender, ICoreWebView2WebResourceRequestedEventArgs* args) {
        return on_web_resource_requested(app, sender, args);
      });
  view->add_WebResourceRequested(requested.get(), &token);
}

void end_open_calls(WindowsApp& app, const std::string& label) {
  std::vector<uint64_t> ids;
  for (const auto& [id, call] : app.open_calls_)
    if (call.window_label == label) ids.push_back(id);
  for (uint64_t id : ids)
    finish_call(app, id,
                BridgeResponse{503, "text/plain; charset=utf-8", std::string(kWindowGoneText)});
}

}  // namespace mervo::platform::windows
