// The command table: every command the Studio page may call, its arguments (read strictly from
// the call's JSON object), where it runs, and how its answer goes back to the page.
//
// A handler is a plain function taking its typed arguments (after the application handle when
// it needs one) and returning Result<Result>. A window-thread handler that
// waits for something outside the shell instead takes a Reply after the application handle,
// returns at once and answers through the Reply later. Results are turned into JSON with
// nlohmann::ordered_json: a record's to_json writes it from its description (api::write_record).
//
// The table also knows the page's types (bridge/api_types.h): each argument's, from its handler
// parameter (a std::optional parameter may be left out or null), each answer's, which must have
// a description or the command does not compile, and the payload of each event the shell sends.
// From them come the page's TypeScript declarations (bridge/api_declarations.h).
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "bridge/api_types.h"
#include "bridge/byte_chain.h"
#include "bridge/invocation.h"
#include "platform/app.h"

namespace mervo {

// The name of an argument in the call's JSON object, given once per handler parameter when a
// command is added: a mismatch in number does not compile.
template <class T>
concept ArgumentName = std::convertible_to<T, std::string_view>;

// The result of a command that answers nothing: JSON null.
using Null = std::monostate;

// A byte-array argument: decoded from a JSON array of numbers, or views of the raw bytes sent
// beside the JSON, in the pieces they arrived in (a large array comes in parts and is never
// joined on its way). Keeps what it views alive.
// Bytes that went to disk as they arrived (see bridge::StagedBytes) have no pieces: they are
// `staged_size` bytes at `staged_offset` of the staged file.
struct Bytes {
  std::shared_ptr<const void> owner;
  std::vector<std::span<const uint8_t>> pieces;
  std::shared_ptr<bridge::StagedBytes> staged = nullptr;
  uint64_t staged_offset = 0;
  uint64_t staged_size = 0;
  // The staged file holds these bytes and nothing else: a command may take it over.
  bool staged_whole = false;

  uint64_t size() const {
    uint64_t n = staged_size;
    for (auto piece : pieces) n += piece.size();
    return n;
  }
  // Hands every byte on in order, in pieces (staged bytes are read in pieces of 1 MiB).
  Result<void> each_piece(
      const std::function<Result<void>(std::span<const uint8_t>)>& piece) const {
    if (staged && staged_size > 0) return staged->read(staged_offset, staged_size, piece);
    for (auto p : pieces)
      if (auto r = piece(p); !r) return r;
    return {};
  }
  // Every byte in one buffer (a copy; empty when staged bytes can no longer be read).
  std::vector<uint8_t> joined() const {
    std::vector<uint8_t> out;
    auto read = each_piece([&](std::span<const uint8_t> p) -> Result<void> {
      out.insert(out.end(), p.begin(), p.end());
      return {};
    });
    if (!read) out.clear();
    return out;
  }
};

// A byte array as the page gives it: Uint8Array, ArrayBuffer or an array of numbers 0-255.
template <>
struct api::Describe<Bytes> {
  static api::Type make() { return {.kind = api::Kind::bytes}; }
};

// What a command whose answer type has no description is told.
#define MERVO_UNDESCRIBED_ANSWER                                                             \
  "describe the answer type for the page: a plain value of bridge/api_types.h, or a record " \
  "with an api::Record specialisation beside the code that writes it"

// Where a handler runs. window_thread: on the window thread, for work that only starts
// something the window thread must start and answers later. file_queue: the whole call (its
// arguments read too) on the runtime's file queue, for work on the user's files: these calls are
// carried out one at a time, in the order the page made them, and never hold the window thread
// (a whole export's write and flush, a project's save). async_task: on the async runtime's
// workers, for work that never waits on anything outside the process. blocking: on the runtime's
// blocking pool, for work that waits on tools, child processes or large files (a conversion, an
// audio decode). async_after_pick: the command begins with a native file dialog; nothing waits
// for the user, and the rest runs on the blocking pool once the dialog has answered.
enum class RunsOn { window_thread, file_queue, async_task, blocking, async_after_pick };

namespace detail {

// std::monostate: an optional argument that was left out or null.
using ArgValue = std::variant<std::string, uint64_t, double, Bytes, std::monostate>;

enum class ArgType { string, u64, f64, bytes };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
constexpr ArgType arg_type_of() {
  if constexpr (is_optional<T>::value)
    return arg_type_of<typename T::value_type>();
  else if constexpr (std::is_same_v<T, std::string>)
    return ArgType::string;
  else if constexpr (std::is_same_v<T, uint64_t>)
    return ArgType::u64;
  else if constexpr (std::is_same_v<T, double>)
    return ArgType::f64;
  else if constexpr (std::is_same_v<T, Bytes>)
    return ArgType::bytes;
  else
    static_assert(sizeof(T) == 0, "unsupported argument type");
}

template <class T>
struct strip {
  using type = std::remove_cvref_t<T>;
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
  // May be left out or null (a std::optional parameter): read as std::monostate.
  bool optional = false;
  // The argument's type in the page's declarations.
  const api::Type* declared = nullptr;
};

// A read value as the handler's parameter of type T takes it.
template <class T>
T take(ArgValue& value) {
  if constexpr (is_optional<T>::value) {
    if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
    return std::get<typename T::value_type>(std::move(value));
  } else {
    return std::get<T>(std::move(value));
  }
}

// Reads the arguments named in `specs` from the call. On success one value per spec, in order.
Result<std::vector<ArgValue>> read_arguments(std::string_view command,
                                             std::span<const ArgSpec> specs,
                                             std::string_view args_json, const bridge::Blob& blob);

std::string dump_json(const nlohmann::ordered_json& j);

// An event's payload as the page receives it.
template <class Payload>
std::string payload_json(const Payload& payload) {
  nlohmann::ordered_json j = payload;
  return dump_json(j);
}

template <class R>
std::string answer_json(const R& result) {
  if constexpr (std::is_same_v<R, Null>) {
    return "null";
  } else if constexpr (requires {
                         result.has_value();
                         *result;
                       } &&
                       !std::is_same_v<R, std::string>) {
    if (!result.has_value()) return "null";
    return answer_json(*result);
  } else {
    nlohmann::ordered_json j = result;
    return dump_json(j);
  }
}

}  // namespace detail

using ArgumentReader =
    std::function<Result<std::string>(platform::App&, std::string_view, const Invocation&)>;

// How a handler that answers later gives its result: call it once, from any thread.
template <class R>
using Reply = std::function<void(Result<R>)>;

using LaterRunner = std::function<void(platform::App&, std::string_view, const Invocation&,
                                       std::function<void(Result<std::string>)>)>;

struct Command {
  std::string name;
  RunsOn runs_on = RunsOn::window_thread;
  // The type of the answer in the page's declarations.
  const api::Type* answer = nullptr;
  // Reads the arguments, runs the handler and gives the JSON answer or the error text. For
  // async_after_pick commands: checks the arguments only.
  ArgumentReader run;
  // The arguments `run` reads, in the handler's order: the key and the type of each.
  std::vector<detail::ArgSpec> arguments;
  // async_after_pick commands: the dialog, its name in error texts, and the handler that runs
  // with the user's choice.
  std::function<platform::OpenDialogSpec()> dialog;
  std::string picker;
  std::function<Result<std::string>(platform::App&, platform::DialogResult)> after_pick;
  // Set instead of `run` for a window-thread command that answers later, once something outside
  // the shell has answered, without holding the window thread meanwhile: reads the arguments,
  // starts the handler, and hands the JSON answer or the error text on when the handler replies.
  LaterRunner run_later;
  // Set for a file_queue command whose byte array, when it comes in parts ahead of the call, goes
  // to disk while the rest is on its way: makes the unnamed file it goes into (on the file
  // queue, when the first part is written). The handler's Bytes are then staged.
  std::function<Result<std::unique_ptr<platform::UnnamedFile>>(platform::App&)> stage_parts;
};

// An event the shell may send the page, as the page's declarations give it.
struct EventSpec {
  std::string_view name;
  std::string_view doc;
  const api::Type* payload = nullptr;
};

// Sends the page `event` with `payload` (through App::emit).
template <class P>
void emit_event(platform::App& app, const api::Event<P>& event, const P& payload) {
  app.emit(event.name, detail::payload_json(payload));
}

class CommandTable {
 public:
  // Adds a command whose handler takes the application handle first.
  template <class R, class... A, ArgumentName... Keys>
  void add(std::string name, RunsOn runs_on, Result<R> (*handler)(platform::App&, A...),
           Keys... keys) {
    add_impl<R, A...>(
        std::move(name), runs_on,
        [handler](platform::App& app, typename detail::strip<A>::type&&... args) {
          return handler(app, std::move(args)...);
        },
        std::array<std::string_view, sizeof...(Keys)>{keys...});
  }
  // Adds a command whose handler needs no application handle.
  template <class R, class... A, ArgumentName... Keys>
  void add(std::string name, RunsOn runs_on, Result<R> (*handler)(A...), Keys... keys) {
    add_impl<R, A...>(
        std::move(name), runs_on,
        [handler](platform::App&, typename detail::strip<A>::type&&... args) {
          return handler(std::move(args)...);
        },
        std::array<std::string_view, sizeof...(Keys)>{keys...});
  }

  // Adds a command that takes no arguments and begins with the file dialog `dialog` (named
  // `picker` in error texts, see pick_files); `handler` runs with the user's choice on the async
  // runtime. No thread waits while the dialog is open.
  template <class R>
  void add_after_pick(std::string name, platform::OpenDialogSpec (*dialog)(),
                      std::string_view picker,
                      Result<R> (*handler)(platform::App&, platform::DialogResult)) {
    static_assert(api::Described<R>, MERVO_UNDESCRIBED_ANSWER);
    Command c;
    c.name = name;
    c.runs_on = RunsOn::async_after_pick;
    c.answer = &api::type_of<R>();
    c.run = [](platform::App&, std::string_view command,
               const Invocation& inv) -> Result<std::string> {
      auto values = detail::read_arguments(command, {}, inv.args_json, inv.blob);
      if (!values) return std::unexpected(values.error());
      return std::string();
    };
    c.dialog = dialog;
    c.picker = std::string(picker);
    c.after_pick = [handler](platform::App& app,
                             platform::DialogResult picked) -> Result<std::string> {
      auto result = handler(app, std::move(picked));
      if (!result) return std::unexpected(result.error());
      return detail::answer_json(*result);
    };
    commands_.insert_or_assign(std::move(name), std::move(c));
  }

  // Adds a window-thread command whose handler returns at once and answers later through its
  // Reply (see Command::run_later).
  template <class R, class... A, ArgumentName... Keys>
  void add_answering_later(std::string name, void (*handler)(platform::App&, Reply<R>, A...),
                           Keys... keys) {
    static_assert(api::Described<R>, MERVO_UNDESCRIBED_ANSWER);
    const auto specs = arg_specs<A...>(std::array<std::string_view, sizeof...(Keys)>{keys...});
    Command c;
    c.name = name;
    c.runs_on = RunsOn::window_thread;
    c.answer = &api::type_of<R>();
    c.run_later = [specs, handler](platform::App& app, std::string_view command,
                                   const Invocation& inv,
                                   std::function<void(Result<std::string>)> answer) {
      auto values = detail::read_arguments(command, specs, inv.args_json, inv.blob);
      if (!values) {
        answer(std::unexpected(values.error()));
        return;
      }
      Reply<R> reply = [answer = std::move(answer)](Result<R> r) {
        if (!r)
          answer(std::unexpected(std::move(r.error())));
        else
          answer(detail::answer_json(*r));
      };
      start_with<R, A...>(app, handler, std::move(reply), *values, std::index_sequence_for<A...>{});
    };
    c.arguments.assign(specs.begin(), specs.end());
    commands_.insert_or_assign(std::move(name), std::move(c));
  }

  // Declares an event the shell sends the page (see emit_event); one entry per name.
  template <class P>
  void add_event(const api::Event<P>& event) {
    std::erase_if(events_, [&](const EventSpec& e) { return e.name == event.name; });
    events_.push_back({event.name, event.doc, &api::type_of<P>()});
  }
  // The declared events, in the order they were added.
  const std::vector<EventSpec>& events() const { return events_; }

  // Lets the command `name` stage the parts of its byte array (see Command::stage_parts).
  void stage_parts(std::string_view name,
                   Result<std::unique_ptr<platform::UnnamedFile>> (*create)(platform::App&));

  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

  // The permission check of a call, before anything of its body is read: its command and its
  // caller (window, committed document, Origin) against the grant and the app server this
  // shell started (AppServerOrigin in the application's state). The refusal is the page's text.
  Result<void> admit(platform::App& app, const Invocation& call) const;

  // Dispatches one call (on the window thread): permission check, lookup, argument reading,
  // then the handler here or on the async runtime; the answer goes through call.respond.
  void dispatch(platform::App& app, Invocation call) const;

 private:
  template <class R, class... A, class F, size_t N>
  void add_impl(std::string name, RunsOn runs_on, F call, std::array<std::string_view, N> keys) {
    static_assert(api::Described<R>, MERVO_UNDESCRIBED_ANSWER);
    const auto specs = arg_specs<A...>(keys);
    Command c;
    c.name = name;
    c.runs_on = runs_on;
    c.answer = &api::type_of<R>();
    c.run = [specs, call](platform::App& app, std::string_view command,
                          const Invocation& inv) -> Result<std::string> {
      auto values = detail::read_arguments(command, specs, inv.args_json, inv.blob);
      if (!values) return std::unexpected(values.error());
      auto result = invoke_with<R, A...>(app, call, *values, std::index_sequence_for<A...>{});
      if (!result) return std::unexpected(result.error());
      return detail::answer_json(*result);
    };
    c.arguments.assign(specs.begin(), specs.end());
    commands_.insert_or_assign(std::move(name), std::move(c));
  }

  template <class... A, size_t N>
  static std::array<detail::ArgSpec, N> arg_specs(std::array<std::string_view, N> keys) {
    static_assert(N == sizeof...(A), "name every argument of the handler, one name per parameter");
    const std::array<detail::ArgSpec, sizeof...(A)> of_handler{
        detail::ArgSpec{{},
                        detail::arg_type_of<typename detail::strip<A>::type>(),
                        detail::is_optional<typename detail::strip<A>::type>::value,
                        &api::type_of<typename detail::strip<A>::type>()}...};
    std::array<detail::ArgSpec, N> specs{};
    for (size_t i = 0; i < N && i < of_handler.size(); ++i) {
      specs[i] = of_handler[i];
      specs[i].key = keys[i];
    }
    return specs;
  }

  template <class R, class... A, class H, size_t... I>
  static void start_with(platform::App& app, H handler, Reply<R> reply,
                         std::vector<detail::ArgValue>& values, std::index_sequence<I...>) {
    handler(app, std::move(reply), detail::take<typename detail::strip<A>::type>(values[I])...);
  }

  template <class R, class... A, class F, size_t... I>
  static Result<R> invoke_with(platform::App& app, F& call, std::vector<detail::ArgValue>& values,
                               std::index_sequence<I...>) {
    return call(app, detail::take<typename detail::strip<A>::type>(values[I])...);
  }

  std::map<std::string, Command, std::less<>> commands_;
  std::vector<EventSpec> events_;
};

// The table of the program's commands as they stand.
CommandTable build_command_table();

// Texts of the web-view shell for calls that never reach a handler.
std::string command_not_found_text(std::string_view command);
std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view reason);

}  // namespace mervo
