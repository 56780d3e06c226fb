// The web-view application shell: builds the application from the fixed configuration and the
// program's hooks, creates the main window and runs the event loop until the last window
// is gone.
//
// The command bridge is the program's, not the back-end's: the back-end injects the page script
// it is given, and for every call hands over who is calling (window, committed document,
// Origin), the request URL and, once the call is admitted, the body bytes; it sends back the
// status, content type and bytes it is given. Calls sent as script messages are handed over as
// (window, committed document, text) and answered with text. Decoding and encoding live in
// src/bridge.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/app_config.h"
#include "platform/app.h"
#include "platform/navigation.h"

namespace mervo::platform {

// Who is calling, as the web view knows it (never as the page says it).
struct BridgeRequest {
  // The window holding the calling view.
  std::string window_label;
  // The URL of the document its frame committed (not a URL that a same-document navigation
  // such as history.pushState rewrote).
  std::string page_url;
  // The request's Origin header; empty when it has none.
  std::string origin;
  // The request URL: the command and the body's layout are in it.
  std::string url;
  // False when the engine handed over no body at all (WebView2: a request without a content
  // stream), as opposed to an empty one.
  bool body_arrived = true;
};

// A call the page script sent as a script message (calls without byte arrays), with who sent
// it as the web view knows it.
struct BridgeMessage {
  std::string window_label;
  std::string page_url;
  // The message's text: the bridge's layout, key first.
  std::string text;
};

struct BridgeResponse {
  int status = 200;
  std::string content_type;
  std::string body;
};

// Sends the response to the page. Callable once, from any thread.
using BridgeRespond = std::function<void(BridgeResponse)>;
// Sends the reply text of a script message to the page. Callable once, from any thread.
using BridgeReply = std::function<void(std::string)>;

struct BridgeHooks {
  // Injected at document start into the top frame of every page.
  std::string page_script;
  // The secret the page script sends with every call (in its Content-Type, as
  // "text/plain;mervo-bridge=KEY"). A request without it was not made by the page script, and
  // its body is never read: this web view crashes when asked for a body holding a Blob or File.
  std::string key;
  // Decides whether a call may go on, from the caller and the URL alone; called on the window
  // thread before anything of the body is read. A refusal is answered with its message as text.
  std::function<Result<void>(App&, const BridgeRequest&)> admit;
  // Receives every admitted call with its whole body; called on the window thread.
  std::function<void(App&, BridgeRequest, std::vector<uint8_t> body, BridgeRespond)> call;
  // The name of the script message handler (with reply) the page script posts to, and what
  // receives every message of it (whoever sent it: the text is all the bridge checks, key
  // first); called on the window thread.
  std::string message_handler;
  std::function<void(App&, BridgeMessage, BridgeReply)> message;
  // The script that hands an event and its JSON payload to the page's listeners.
  std::function<std::string(std::string_view event, std::string_view payload_json)> event_script;
};

// Texts of a back-end for requests that never reach the bridge's hooks.
inline constexpr std::string_view kNotPostText = "Commands are sent with POST";
inline constexpr std::string_view kNoBridgeText = "No command handler";
inline constexpr std::string_view kNotFromBridgeText =
    "Command calls are accepted only through the desktop bridge";
inline constexpr std::string_view kUnreadableBodyText = "The call's data could not be read: ";

struct Hooks {
  // Runs once on the calling thread before the toolkit and the web view start (no window exists
  // yet): for work that should run alongside their start.
  std::function<Result<void>(App&)> prepare;
  // Runs once on the window thread after the main window exists, before the event loop starts.
  std::function<Result<void>(App&)> setup;
  // Receives every event of every window.
  std::function<void(App&, Window&, WindowEventKind)> window_event;
  // The command bridge. Without it every call is refused.
  BridgeHooks bridge;
  // Decides every top-frame navigation and every new-window request of every window; called on
  // the window thread before anything loads. The back-end enacts the answer (navigation.h) and
  // logs refusals. Without it a top-frame navigation goes on and a new window is refused.
  std::function<NavigationDecision(App&, const NavigationRequest&)> navigation;
  // Called on the window thread once the window can navigate again after the engine's process
  // that rendered its page died (the back-end has logged the death). The window shows nothing
  // until the program navigates it. `shown_url` is the page the window showed when the process
  // died: the document the view had committed (empty when none) or, on Linux, the page the
  // program had asked for with Window::navigate while the window had not seen it commit yet
  // (platform/shown_page.h). The view itself may name another page by then.
  std::function<void(App&, Window&, const std::string& shown_url)> engine_crashed;
};

class AppBuilder {
 public:
  AppBuilder& prepare(decltype(Hooks::prepare) hook) {
    hooks_.prepare = std::move(hook);
    return *this;
  }
  AppBuilder& setup(decltype(Hooks::setup) hook) {
    hooks_.setup = std::move(hook);
    return *this;
  }
  AppBuilder& on_window_event(decltype(Hooks::window_event) hook) {
    hooks_.window_event = std::move(hook);
    return *this;
  }
  AppBuilder& on_navigation(decltype(Hooks::navigation) hook) {
    hooks_.navigation = std::move(hook);
    return *this;
  }
  AppBuilder& on_engine_crashed(decltype(Hooks::engine_crashed) hook) {
    hooks_.engine_crashed = std::move(hook);
    return *this;
  }
  AppBuilder& bridge(BridgeHooks hooks) {
    hooks_.bridge = std::move(hooks);
    return *this;
  }
  // Creates the application and runs its event loop; returns when the loop has ended. Fails
  // when the shell cannot start or the setup hook returns an error.
  Result<void> run(const config::Identity& identity, const config::WindowSettings& main_window);

 private:
  Hooks hooks_;
};

}  // namespace mervo::platform
