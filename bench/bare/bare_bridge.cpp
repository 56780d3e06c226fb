// Bare WebKitGTK baselines for the page -> native -> page bridge: a plain GTK window with a web
// view and none of the product's code. The page (bare_bridge_page.js, loaded under an http
// origin) times each mechanism the engine offers side by side and hands the results back; this
// program prints them as one JSON line on standard output.
//
// Mechanisms, each answered by the window thread of this process:
//   msg       a script message with reply (script-message-with-reply-received); typed-array
//             bytes are read through the JavaScriptCore GLib API where they arrive
//   scheme    a POST to a CORS-enabled custom URI scheme; the body stream is read in the piece
//             size the URL names (?read=N; 0: g_input_stream_read_all into a buffer sized from
//             Content-Length), or on a worker thread (?thread=1)
//   hop       a script message answered by a worker thread through the main loop (the path of a
//             product command that runs on its file queue)
//   dialog    the product's file dialog opened and closed 300 ms later (the toolkit's own hold)
// The bytes are touched (a sum of every 4096th byte) and never copied further, so each figure
// is the cost of getting the bytes into native code. With ?keep=1 each body is kept (until a
// request to "release") instead of freed, as native code must when a call takes the whole array:
// its memory is then fresh for every part, never a freed part's again.
//
// With BENCH_HEARTBEAT_LOG set, the window thread's heartbeat (heartbeat.h) runs throughout and
// the page reports when each of its steps ran, so that bench/run.sh can tell this program's own
// hold of the window thread while it takes the bytes.
//
// Run: scripts/with-display.sh build/bench/bare_bridge [page.js]
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "heartbeat.h"

namespace {

constexpr const char* kScheme = "bench-ipc";
constexpr const char* kOrigin = "http://127.0.0.1:9";

std::string g_result;

uint64_t touch(const uint8_t* data, size_t size) {
  uint64_t sum = 0;
  for (size_t i = 0; i < size; i += 4096) sum += data[i];
  return sum;
}

std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- script messages ----

GtkWindow* g_window = nullptr;

void reply_with(JSCContext* context, WebKitScriptMessageReply* reply, const std::string& answer) {
  JSCValue* value = jsc_value_new_string(context, answer.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// A reply given later on the window thread (the reply and its context are held until then).
struct LaterReply {
  JSCContext* context;
  WebKitScriptMessageReply* reply;
  std::string answer;
};

void reply_later(LaterReply* later, guint after_ms) {
  auto send = [](gpointer p) -> gboolean {
    auto* l = static_cast<LaterReply*>(p);
    reply_with(l->context, l->reply, l->answer);
    webkit_script_message_reply_unref(l->reply);
    g_object_unref(l->context);
    delete l;
    return G_SOURCE_REMOVE;
  };
  // (An idle source, not g_main_context_invoke: from a worker thread that may run the reply on
  // the worker itself.)
  GSource* source = after_ms == 0 ? g_idle_source_new() : g_timeout_source_new(after_ms);
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, send, later, nullptr);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

LaterReply* hold_reply(JSCContext* context, WebKitScriptMessageReply* reply) {
  webkit_script_message_reply_ref(reply);
  return new LaterReply{JSC_CONTEXT(g_object_ref(context)), reply, {}};
}

// A command run off the window thread, as the product's file queue runs one: one worker thread
// takes the calls in order, looks at a folder (as the app data folder's check does) and hands
// the answer back to the window thread through the main loop.
void reply_after_hop(LaterReply* later) {
  // Never destroyed: the worker still waits on them when the program exits.
  struct Calls {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<LaterReply*> waiting;
  };
  static Calls* calls = [] {
    auto* made = new Calls;
    std::thread([made] {
      for (;;) {
        LaterReply* call;
        {
          std::unique_lock lock(made->mutex);
          made->wake.wait(lock, [made] { return !made->waiting.empty(); });
          call = made->waiting.front();
          made->waiting.pop_front();
        }
        std::error_code ec;
        call->answer = std::filesystem::is_directory(g_get_home_dir(), ec) ? "{\"dir\":1}" : "{}";
        reply_later(call, 0);
      }
    }).detach();
    return made;
  }();
  {
    std::lock_guard lock(calls->mutex);
    calls->waiting.push_back(later);
  }
  calls->wake.notify_one();
}

// The product's file dialog, opened as it opens it and closed 300 ms later: the toolkit's own
// hold of the window thread for a dialog.
void open_and_close_dialog(LaterReply* later) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      "Choose video files", g_window, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "Videos");
  for (const char* pattern : {"*.[mM][pP]4", "*.[mM][oO][vV]", "*.[wW][eE][bB][mM]"})
    gtk_file_filter_add_pattern(filter, pattern);
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  g_timeout_add(
      300,
      [](gpointer d) -> gboolean {
        gtk_native_dialog_hide(GTK_NATIVE_DIALOG(d));
        g_object_unref(d);
        return G_SOURCE_REMOVE;
      },
      dialog);
  later->answer = "[]";
  reply_later(later, 400);
}

void on_message_with_reply(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer) {
  JSCContext* context = jsc_value_get_context(value);
  std::string answer;
  if (jsc_value_is_typed_array(value)) {
    gsize size = 0;
    auto* data = static_cast<const uint8_t*>(jsc_value_typed_array_get_data(value, &size));
    answer =
        "{\"size\":" + std::to_string(size) + ",\"sum\":" + std::to_string(touch(data, size)) + "}";
  } else if (jsc_value_is_array_buffer(value)) {
    gsize size = 0;
    auto* data = static_cast<const uint8_t*>(jsc_value_array_buffer_get_data(value, &size));
    answer =
        "{\"size\":" + std::to_string(size) + ",\"sum\":" + std::to_string(touch(data, size)) + "}";
  } else if (jsc_value_is_object(value) && jsc_value_object_has_property(value, "bytes")) {
    // {cmd, args, bytes}: a command message carrying one typed array beside its JSON.
    JSCValue* bytes = jsc_value_object_get_property(value, "bytes");
    JSCValue* args = jsc_value_object_get_property(value, "args");
    gsize size = 0;
    const uint8_t* data = nullptr;
    if (jsc_value_is_typed_array(bytes))
      data = static_cast<const uint8_t*>(jsc_value_typed_array_get_data(bytes, &size));
    char* args_text = jsc_value_to_string(args);
    answer = "{\"size\":" + std::to_string(size) +
             ",\"sum\":" + std::to_string(data ? touch(data, size) : 0) +
             ",\"typedArray\":" + (data ? "true" : "false") +
             ",\"argsLength\":" + std::to_string(std::strlen(args_text)) + "}";
    g_free(args_text);
    g_object_unref(args);
    g_object_unref(bytes);
  } else if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    if (std::strncmp(text, "b64:", 4) == 0) {
      // Bytes the page wrote as base64 text.
      gsize size = 0;
      guchar* data = g_base64_decode_inplace(text + 4, &size);
      answer = "{\"size\":" + std::to_string(size) +
               ",\"sum\":" + std::to_string(touch(data, size)) + "}";
    } else if (std::strcmp(text, "hop") == 0 || std::strcmp(text, "dialog") == 0) {
      const bool hop = text[0] == 'h';
      g_free(text);
      LaterReply* later = hold_reply(context, reply);
      hop ? reply_after_hop(later) : open_and_close_dialog(later);
      return;
    } else if (std::strncmp(text, "done:", 5) == 0) {
      g_result = text + 5;
      gtk_main_quit();
    }
    if (answer.empty()) answer = "{\"echo\":" + std::to_string(std::strlen(text)) + "}";
    g_free(text);
  } else {
    // What a typed array or an ArrayBuffer becomes on its way here: a plain object.
    answer = std::string("{\"size\":0,\"typedArray\":false,\"object\":") +
             (jsc_value_is_object(value) ? "true" : "false") + "}";
  }
  // The answer travels as JSON text, as a command's answer would.
  JSCValue* reply_value = jsc_value_new_string(context, answer.c_str());
  webkit_script_message_reply_return_value(reply, reply_value);
  g_object_unref(reply_value);
}

// ---- custom scheme ----

void finish(WebKitURISchemeRequest* request, const std::string& body) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kOrigin);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

long query_number(const std::string& uri, const char* key) {
  const std::string needle = std::string(key) + "=";
  size_t at = uri.find(needle);
  return at == std::string::npos ? -1 : std::atol(uri.c_str() + at + needle.size());
}

// Bodies kept by ?keep=1 requests (window thread only).
std::vector<std::vector<uint8_t>> kept_bodies;

// Reads the whole stream: pieces of `piece` bytes, or (piece 0) one read_all into a buffer
// sized from `declared`. `keep`: the body goes to kept_bodies instead of being freed.
std::string read_stream(GInputStream* stream, long piece, long declared, bool keep = false) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint8_t> body;
  size_t used = 0;
  GError* error = nullptr;
  if (piece <= 0 && declared >= 0) {
    body.resize(static_cast<size_t>(declared) + 1);
    gsize n = 0;
    g_input_stream_read_all(stream, body.data(), body.size(), &n, nullptr, &error);
    used = n;
  } else {
    const size_t chunk = piece > 0 ? static_cast<size_t>(piece) : 65536;
    for (;;) {
      if (body.size() < used + chunk) body.resize(std::max(body.size() * 2, used + chunk));
      gssize n = g_input_stream_read(stream, body.data() + used, chunk, nullptr, &error);
      if (n <= 0) break;
      used += static_cast<size_t>(n);
    }
  }
  if (error) {
    std::string text = error->message;
    g_error_free(error);
    return "{\"error\":\"read\"}";
  }
  const double read_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::string answer = "{\"size\":" + std::to_string(used) +
                       ",\"sum\":" + std::to_string(touch(body.data(), used)) +
                       ",\"readMs\":" + std::to_string(read_ms) + "}";
  if (keep) kept_bodies.push_back(std::move(body));
  return answer;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) {
    finish(request, "{\"size\":0}");
    return;
  }
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  long declared = headers ? soup_message_headers_get_content_length(headers) : 0;
  if (declared <= 0) declared = query_number(uri, "size");
  const long piece = query_number(uri, "read");
  if (query_number(uri, "thread") == 1) {
    // The body read on a worker thread; the answer goes back through the window thread.
    g_object_ref(request);
    std::thread([request, stream, piece, declared] {
      std::string answer = read_stream(stream, piece, declared);
      g_object_unref(stream);
      struct Done {
        WebKitURISchemeRequest* request;
        std::string answer;
      };
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer p) -> gboolean {
            auto* done = static_cast<Done*>(p);
            finish(done->request, done->answer);
            g_object_unref(done->request);
            delete done;
            return G_SOURCE_REMOVE;
          },
          new Done{request, std::move(answer)}, nullptr);
    }).detach();
    return;
  }
  if (uri.find("/release") != std::string::npos) kept_bodies.clear();
  std::string answer = read_stream(stream, piece, declared, query_number(uri, "keep") == 1);
  g_object_unref(stream);
  finish(request, answer);
}

gboolean on_timeout(gpointer) {
  std::fprintf(stderr, "bare_bridge: the page did not finish\n");
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

// --show URL: only shows the page (the memory and start-up baseline) until the process is ended.
int show_page(const char* url) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--show") == 0) {
    gtk_init(&argc, &argv);
    return show_page(argv[2]);
  }
  const char* page_script = argc > 1 ? argv[1] : MERVO_BENCH_DIR "/bare/bare_bridge_page.js";
  const std::string script = read_text(page_script);
  if (script.empty()) {
    std::fprintf(stderr, "bare_bridge: cannot read %s\n", page_script);
    return 1;
  }
  gtk_init(&argc, &argv);
  if (const char* log = std::getenv("BENCH_HEARTBEAT_LOG")) mervo::bench::Heartbeat::start(log);

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(
      webkit_web_context_get_security_manager(context), kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::bench",
                   G_CALLBACK(on_message_with_reply), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_window = GTK_WINDOW(window);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                            "web-context", context, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_settings_set_enable_write_console_messages_to_stdout(
      webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), TRUE);
  const std::string html =
      "<!DOCTYPE html><html><body><script>" + script + "</script></body></html>";
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html.c_str(),
                            (std::string(kOrigin) + "/studio/video").c_str());
  gtk_widget_show_all(window);
  g_timeout_add_seconds(280, on_timeout, nullptr);
  gtk_main();
  std::printf("%s\n", g_result.c_str());
  return g_result.empty() ? 1 : 0;
}
