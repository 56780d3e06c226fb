// The web-view application shell on Linux: GTK 3 window, WebKitGTK 4.1 web view, the command
// bridge over the shell's own URI scheme, events to the page and the path service.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "base/error.h"
#include "platform/log.h"
#include "platform/navigation.h"
#include "platform/navigation_enactment.h"
#include "platform/shell.h"
#include "platform/shown_page.h"
#include "platform/single_instance.h"
#include "platform/system_error.h"
#include "platform/task_queue.h"

namespace mervo::platform {
namespace {

constexpr const char* kIpcScheme = "mervo-ipc";

class LinuxWindow final : public Window {
 public:
  LinuxWindow(std::string label, GtkWidget* window, WebKitWebView* view)
      : label_(std::move(label)), window_(window), view_(view) {}
  std::string label() const override { return label_; }
  Result<void> navigate(const std::string& url) override {
    if (view_ == nullptr) return std::unexpected("the window's web view is gone");
    shown_page_.asked(url);
    webkit_web_view_load_uri(view_, url.c_str());
    return {};
  }
  std::string current_url() const override {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri ? uri : "";
  }
  void close() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }
  // The URL of the document the view committed last (not changed by same-document navigations
  // such as history.pushState).
  const std::string& committed_url() const { return committed_url_; }
  void set_committed_url(std::string url) {
    shown_page_.committed(url);
    committed_url_ = std::move(url);
  }
  // The page the window shows, or is loading at the program's request (shown_page.h).
  const std::string& shown_page_url() const { return shown_page_.url(); }
  void present() override {
    if (window_ != nullptr) gtk_window_present(GTK_WINDOW(window_));
  }
  GtkWidget* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  void forget_widgets() {
    window_ = nullptr;
    view_ = nullptr;
  }

 private:
  std::string label_;
  GtkWidget* window_;
  WebKitWebView* view_;
  std::string committed_url_;
  ShownPage shown_page_;
};

// Work for the window thread from any thread (answers, events, posted tasks): queued in order
// and run in short slices by one idle source on the default main context, so that between two
// slices the loop handles input, timers and the engine (platform/task_queue.h).
TaskQueue& window_tasks() {
  static TaskQueue queue;
  return queue;
}

void post_idle(std::function<void()> task) {
  (void)window_tasks().push(std::move(task), [] {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer) -> gboolean {
          return window_tasks().run_slice() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    return true;
  });
}

class LinuxApp final : public App {
 public:
  LinuxApp(Hooks hooks, const config::Identity& identity)
      : hooks_(std::move(hooks)), identifier_(identity.identifier) {}

  Result<std::filesystem::path> app_data_dir() const override {
    return app_data_dir_for(identifier_);
  }

  Result<std::filesystem::path> resource_dir() const override {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(os_error(ec));
    return exe.parent_path();
  }

  Result<std::filesystem::path> known_downloads_dir() const override {
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (dir == nullptr) return std::unexpected("Could not determine the user's Downloads folder");
    return std::filesystem::path(dir);
  }

  std::shared_ptr<Window> window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }

  Result<void> post_to_window_thread(std::function<void()> task) override {
    if (loop_ended_.load()) return std::unexpected("the event loop has ended");
    post_idle(std::move(task));
    return {};
  }

  void emit(std::string_view event, std::string payload_json) override {
    if (!hooks_.bridge.event_script) return;
    std::string script = hooks_.bridge.event_script(event, payload_json);
    (void)post_to_window_thread([this, script = std::move(script)] {
      for (auto& [label, window] : windows_) {
        if (window->view() == nullptr) continue;
        webkit_web_view_evaluate_javascript(window->view(), script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
      }
    });
  }

  void show_open_dialog(const OpenDialogSpec& spec,
                        std::function<void(DialogResult)> done) override {
    auto owner = windows_.find(spec.owner_window);
    GtkWindow* parent = owner == windows_.end() || owner->second->gtk_window() == nullptr
                            ? nullptr
                            : GTK_WINDOW(owner->second->gtk_window());
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        spec.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, spec.multiple);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, spec.filter_name.c_str());
    for (const auto& ext : spec.extensions) {
      // Either letter case matches: "*.[mM][pP]4".
      std::string pattern = "*.";
      for (char c : ext) {
        if (g_ascii_isalpha(c))
          pattern += fmt::format("[{}{}]", g_ascii_tolower(c), g_ascii_toupper(c));
        else
          pattern += c;
      }
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    auto* pending = new std::function<void(DialogResult)>(std::move(done));
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       std::unique_ptr<std::function<void(DialogResult)>> cb(
                           static_cast<std::function<void(DialogResult)>*>(data));
                       DialogResult result;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         std::vector<std::filesystem::path> paths;
                         GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(d));
                         for (GSList* l = files; l; l = l->next) {
                           char* path = g_file_get_path(G_FILE(l->data));
                           if (path) paths.emplace_back(path);
                           g_free(path);
                         }
                         g_slist_free_full(files, g_object_unref);
                         result = std::move(paths);
                       }
                       g_object_unref(d);
                       (*cb)(std::move(result));
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  // ---- used by the shell itself ----
  Hooks hooks_;
  std::string identifier_;
  std::map<std::string, std::shared_ptr<LinuxWindow>> windows_;
  std::atomic<bool> loop_ended_{false};
  bool loop_running_ = false;

  std::shared_ptr<LinuxWindow> window_of_view(WebKitWebView* view) {
    for (auto& [label, w] : windows_)
      if (w->view() == view) return w;
    return nullptr;
  }
};

void finish_call(WebKitURISchemeRequest* request, const std::string& origin,
                 const BridgeResponse& answer) {
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                              origin.empty() ? "null" : origin.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Whether the request's Content-Type carries this run's bridge key ("...;mervo-bridge=KEY").
bool carries_bridge_key(SoupMessageHeaders* headers, const std::string& key) {
  if (headers == nullptr) return false;
  GHashTable* params = nullptr;
  const char* type = soup_message_headers_get_content_type(headers, &params);
  bool ok = false;
  if (type != nullptr && params != nullptr) {
    const char* given = static_cast<const char*>(g_hash_table_lookup(params, "mervo-bridge"));
    ok = given != nullptr && key.size() == std::strlen(given);
    // Compared in full whatever the first difference, so the time taken tells nothing.
    unsigned char differ = 0;
    for (size_t i = 0; ok && i < key.size(); ++i)
      differ |= static_cast<unsigned char>(given[i] ^ key[i]);
    ok = ok && differ == 0;
  }
  if (params != nullptr) g_hash_table_destroy(params);
  return ok;
}

// Request bodies are read in pieces of this size.
constexpr gsize kBodyPiece = 1024 * 1024;

// Reads a request's whole body, then calls `done` on the window thread. A body of at most one
// piece (the page script's own bodies: larger byte arrays travel in parts) is read at once; a
// longer one goes on piece by piece, each as the window thread gets to it, so that no read
// holds the window thread for long. Nothing is allocated for a size the request declares.
using BodyDone = std::function<void(Result<std::vector<uint8_t>>)>;
struct BodyRead {
  GInputStream* stream;
  std::vector<uint8_t> body;
  BodyDone done;
};

void read_next_piece(BodyRead* read);

void on_body_piece(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<BodyRead> read(static_cast<BodyRead*>(data));
  GError* error = nullptr;
  GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
  if (bytes == nullptr) {
    std::string text = error ? error->message : "read failed";
    if (error) g_error_free(error);
    g_object_unref(read->stream);
    read->done(std::unexpected(Error(text)));
    return;
  }
  gsize size = 0;
  auto* piece = static_cast<const uint8_t*>(g_bytes_get_data(bytes, &size));
  if (size == 0) {
    g_bytes_unref(bytes);
    g_object_unref(read->stream);
    read->done(std::move(read->body));
    return;
  }
  read->body.insert(read->body.end(), piece, piece + size);
  g_bytes_unref(bytes);
  read_next_piece(read.release());
}

void read_next_piece(BodyRead* read) {
  g_input_stream_read_bytes_async(read->stream, kBodyPiece, G_PRIORITY_DEFAULT, nullptr,
                                  on_body_piece, read);
}

void read_body(WebKitURISchemeRequest* request, BodyDone done) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) {
    done(std::vector<uint8_t>());
    return;
  }
  std::vector<uint8_t> body(kBodyPiece + 1);
  gsize got = 0;
  GError* error = nullptr;
  if (!g_input_stream_read_all(stream, body.data(), body.size(), &got, nullptr, &error)) {
    std::string text = error ? error->message : "read failed";
    if (error) g_error_free(error);
    g_object_unref(stream);
    done(std::unexpected(Error(text)));
    return;
  }
  body.resize(got);
  if (got <= kBodyPiece) {
    g_object_unref(stream);
    done(std::move(body));
    return;
  }
  read_next_piece(new BodyRead{stream, std::move(body), std::move(done)});
}

// A refusal of a request that never reaches the bridge's hooks.
BridgeResponse refusal(std::string_view text) {
  return BridgeResponse{400, "text/plain; charset=utf-8", std::string(text)};
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer user_data) {
  auto* app = static_cast<LinuxApp*>(user_data);
  const BridgeHooks& bridge = app->hooks_.bridge;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto window = view ? app->window_of_view(view) : nullptr;

  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  std::string origin = origin_header ? origin_header : "";

  g_object_ref(request);
  auto respond_now = [request, origin](const BridgeResponse& answer) {
    finish_call(request, origin, answer);
    g_object_unref(request);
  };

  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method == nullptr || std::string_view(method) != "POST") {
    respond_now(refusal(kNotPostText));
    return;
  }
  if (!bridge.admit || !bridge.call) {
    respond_now(refusal(kNoBridgeText));
    return;
  }
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  BridgeRequest call{window ? window->label() : "", window ? window->committed_url() : "", origin,
                     uri ? uri : ""};

  // The caller is checked before anything of the body is read.
  if (auto admitted = bridge.admit(*app, call); !admitted) {
    respond_now(refusal(admitted.error().message));
    return;
  }
  if (!carries_bridge_key(headers, bridge.key)) {
    respond_now(refusal(kNotFromBridgeText));
    return;
  }
  read_body(request, [app, request, origin, respond_now,
                      call = std::move(call)](Result<std::vector<uint8_t>> body) mutable {
    if (!body) {
      respond_now(refusal(std::string(kUnreadableBodyText) + body.error().message));
      return;
    }
    app->hooks_.bridge.call(*app, std::move(call), std::move(*body),
                            [request, origin](BridgeResponse answer) {
                              post_idle([request, origin, answer = std::move(answer)] {
                                finish_call(request, origin, answer);
                                g_object_unref(request);
                              });
                            });
  });
}

// A call the page script sent as a script message: handed over with the window whose view's
// content manager received it and the document that view committed last.
struct MessageSource {
  LinuxApp* app;
  std::string label;
};

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* source = static_cast<MessageSource*>(data);
  LinuxApp* app = source->app;
  BridgeMessage message;
  message.window_label = source->label;
  if (auto it = app->windows_.find(source->label); it != app->windows_.end())
    message.page_url = it->second->committed_url();
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message.text = text ? text : "";
    g_free(text);
  }
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  auto send = [reply, context](const std::string& text) {
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    JSCValue* result = jsc_value_new_string_from_bytes(context, bytes);
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    g_bytes_unref(bytes);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  };
  if (!app->hooks_.bridge.message) {
    send(std::string("0") + std::string(kNoBridgeText));
    return TRUE;
  }
  app->hooks_.bridge.message(*app, std::move(message), [send](std::string text) {
    post_idle([send, text = std::move(text)] { send(text); });
  });
  return TRUE;
}

// The navigation hook's decision on a navigation of the window of `view`, enacted
// (navigation_enactment.h); whether it may go on.
bool decide_and_enact(LinuxApp& app, WebKitWebView* view, const char* uri, NavigationKind kind,
                      WebKitNavigationAction* action) {
  auto window = app.window_of_view(view);
  const Gesture gesture =
      webkit_navigation_action_is_user_gesture(action) ? Gesture::user : Gesture::none;
  return decide_and_enact_navigation(
      app, app.hooks_.navigation,
      NavigationRequest{window ? window->label() : "", uri ? uri : "", kind}, gesture);
}

// Every top-frame navigation (a link, a script, a redirect, a dropped file that the page does
// not take) and every new-window request passes the navigation hook first.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;  // responses: the engine's own choice
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const NavigationKind kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION
                                  ? NavigationKind::new_window
                                  : NavigationKind::top_frame;
  // WebKitGTK asks the same about the page's frames and does not say which frame a navigation
  // is for, so a frame's page is decided as the window's. Of those that would go to the
  // browser, only what the user asked for (a click) goes: a frame, or a script on its own,
  // never starts the browser.
  if (decide_and_enact(*static_cast<LinuxApp*>(data), view, uri, kind, action))
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

// window.open: the engine asks for a new view. None is ever made (no pop-up window): the URL is
// decided as a new window and handed on.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  (void)decide_and_enact(*static_cast<LinuxApp*>(data), view, uri, NavigationKind::new_window,
                         action);
  return nullptr;
}

std::string_view termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    default:
      return "was ended";
  }
}

// The process that rendered the page died. The view can be navigated again at once. The program
// is told the page the window showed or was loading at its request (shown_page.h), not what the
// view names: a commit the process made but the window thread had not seen yet is lost with the
// process, and the view then names the document before it (about:blank at start-up).
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* app = static_cast<LinuxApp*>(data);
  auto window = app->window_of_view(view);
  if (!window) return;
  const std::string shown = window->shown_page_url();
  log_format("The web view's process of window \"{}\" {} (page {}, committed {})", window->label(),
             termination_text(reason), url_for_log(shown), url_for_log(window->committed_url()));
  window->set_committed_url("");
  if (app->hooks_.engine_crashed) app->hooks_.engine_crashed(*app, *window, shown);
}

std::shared_ptr<LinuxWindow> create_window(LinuxApp& app, const config::WindowSettings& settings) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), std::string(settings.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
  GdkGeometry hints{};
  hints.min_width = settings.min_width;
  hints.min_height = settings.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), settings.resizable);
  if (settings.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new(
      app.hooks_.bridge.page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  if (!app.hooks_.bridge.message_handler.empty()) {
    const std::string handler = app.hooks_.bridge.message_handler;
    g_signal_connect_data(
        content, ("script-message-with-reply-received::" + handler).c_str(),
        G_CALLBACK(on_bridge_message), new MessageSource{&app, std::string(settings.label)},
        [](gpointer p, GClosure*) { delete static_cast<MessageSource*>(p); },
        static_cast<GConnectFlags>(0));
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                           nullptr);
  }
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "web-context",
                              webkit_web_context_get_default(), nullptr));
  g_object_unref(content);
  // A document kept in the back-forward cache returns under the URL of the history entry, which
  // history.pushState may have set: it would come back committed as a page it never was.
  webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), FALSE);
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                              settings.developer_tools);
  // The engine's own context menu (Back, Forward, Stop, Reload) has no place in an editor: Back
  // leaves the Studio page. Only the development build keeps it, for "Inspect Element".
  if (!settings.developer_tools)
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);

  auto linux_window =
      std::make_shared<LinuxWindow>(std::string(settings.label), window, WEBKIT_WEB_VIEW(view));
  app.windows_[std::string(settings.label)] = linux_window;

  // The caller check reads the committed document, which only a real navigation changes.
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer p) {
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     auto w = static_cast<LinuxApp*>(p)->window_of_view(v);
                     const char* uri = webkit_web_view_get_uri(v);
                     if (w) w->set_committed_url(uri ? uri : "");
                   }),
                   &app);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &app);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &app);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &app);

  // The destroy and delete-event handlers know the window they were connected for by its label.
  struct WindowSignalData {
    LinuxApp* app;
    std::string label;
  };
  auto free_data = [](gpointer p, GClosure*) { delete static_cast<WindowSignalData*>(p); };
  g_signal_connect_data(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                          auto* d = static_cast<WindowSignalData*>(p);
                          auto it = d->app->windows_.find(d->label);
                          if (it == d->app->windows_.end()) return;
                          auto w = it->second;
                          if (d->app->hooks_.window_event)
                            d->app->hooks_.window_event(*d->app, *w, WindowEventKind::destroyed);
                          w->forget_widgets();
                          d->app->windows_.erase(it);
                          if (d->app->windows_.empty() && d->app->loop_running_) {
                            d->app->loop_ended_.store(true);
                            gtk_main_quit();
                          }
                        }),
                        new WindowSignalData{&app, std::string(settings.label)}, free_data,
                        static_cast<GConnectFlags>(0));
  g_signal_connect_data(
      window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
        auto* d = static_cast<WindowSignalData*>(p);
        auto it = d->app->windows_.find(d->label);
        if (it != d->app->windows_.end() && d->app->hooks_.window_event)
          d->app->hooks_.window_event(*d->app, *it->second, WindowEventKind::close_requested);
        return FALSE;  // the window closes
      }),
      new WindowSignalData{&app, std::string(settings.label)}, free_data,
      static_cast<GConnectFlags>(0));

  (void)linux_window->navigate(std::string(settings.initial_url));
  if (settings.visible) gtk_widget_show_all(window);
  if (settings.focus) gtk_window_present(GTK_WINDOW(window));
  return linux_window;
}

}  // namespace

Result<void> AppBuilder::run(const config::Identity& identity,
                             const config::WindowSettings& main_window) {
  // Lives until the process ends: tasks posted by other threads may still refer to it.
  static LinuxApp* app = nullptr;
  if (app != nullptr) return std::unexpected("the application is already running");
  app = new LinuxApp(hooks_, identity);
  if (hooks_.prepare) {
    if (auto r = hooks_.prepare(*app); !r) {
      app->loop_ended_.store(true);
      return std::unexpected(r.error());
    }
  }

  if (!gtk_init_check(nullptr, nullptr)) {
    app->loop_ended_.store(true);
    return std::unexpected("failed to initialise GTK (is there a display?)");
  }
  g_set_prgname(std::string(identity.identifier).c_str());
  g_set_application_name(std::string(identity.product_name).c_str());

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kIpcScheme, on_ipc_request, app, nullptr);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(
      webkit_web_context_get_security_manager(context), kIpcScheme);

  create_window(*app, main_window);

  if (hooks_.setup) {
    if (auto r = hooks_.setup(*app); !r) {
      app->loop_ended_.store(true);
      return std::unexpected(r.error());
    }
  }
  if (app->windows_.empty()) {
    app->loop_ended_.store(true);
    return {};
  }
  app->loop_running_ = true;
  gtk_main();
  app->loop_running_ = false;
  app->loop_ended_.store(true);
  return {};
}

}  // namespace mervo::platform
