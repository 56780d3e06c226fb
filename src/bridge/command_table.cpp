/*
 * Decides whether a caller may run a command, reads the command's JSON arguments into typed values
 * and sends the answer from the thread the command asks for. A call enters through dispatch, which
 * admits it, looks the command up and then runs it at once or hands it to the async runtime.
 * Results travel as Result<std::string> and leave through the call's respond as an Answer. Nothing
 * here locks commands_, so the table must not change while calls are being dispatched.
 */
#include "bridge/command_table.h"
#include "base/error.h"

#include <fmt/format.h>

#include "bridge/async_runtime.h"
#include "bridge/file_picker.h"
#include "bridge/json_reader.h"
#include "bridge/permissions.h"

namespace mervo {

std::string command_not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

namespace detail {
namespace {

using json::od::value;

// Accepts two forms: an object that points into the blob sent beside the JSON, which is not
// copied, and a plain array of numbers, which is copied into a buffer of its own.
Result<Bytes> read_byte_array(value& v, const bridge::Blob& blob) {
  json::od::json_type t;
  if (auto ec = v.type().get(t)) return std::unexpected(json::error_text(ec));
  if (t == json::od::json_type::object) {
    // Raw bytes sent beside the JSON: {"$bytes":[offset,length]}.
    uint64_t range[2] = {0, 0};
    bool have = false;
    static constexpr std::array<std::string_view, 1> keys{"$bytes"};
    auto r = json::read_object(v, keys, [&](size_t, value& field) -> Result<void> {
      json::od::array arr;
      if (field.get_array().get(arr)) return std::unexpected("expected [offset, length]");
      size_t i = 0;
      for (auto el : arr) {
        value item;
        // The count is tested before range is written, so a third element gives an error and not a
        // write past the array.
        if (std::move(el).get(item) || i >= 2) return std::unexpected("expected [offset, length]");
        auto n = json::read_whole_u64(item);
        if (!n) return std::unexpected(n.error());
        range[i++] = *n;
      }
      if (i != 2) return std::unexpected("expected [offset, length]");
      have = true;
      return {};
    });
    if (!r) return std::unexpected(r.error());
    // A call without a blob counts as size 0, so [0,0] is the only range it can name.
    const uint64_t size = blob ? blob->size() : 0;
    // The subtraction cannot wrap, since the offset is known by then to be within size. A sum
    // could: offset 4 and length 2^64 - 2 add up to 2, which would pass for a blob of 10 bytes.
    if (!have || range[0] > size || range[1] > size - range[0])
      return std::unexpected("byte range outside the data sent with the call");
    // Past this line the length is above 0, so size is too and blob cannot be null. An empty range
    // carries no staged handle, even when the blob is on disk.
    if (range[1] == 0) return Bytes{blob, {}};
    // The last field says whether the range is the whole chain: a length equal to size leaves 0 as
    // the only offset that passed the test above.
    if (blob->staged())
      return Bytes{blob, {}, blob->staged(), range[0], range[1], range[1] == size};
    return Bytes{blob, blob->views(range[0], range[1])};
  }
  if (t != json::od::json_type::array) return std::unexpected("expected an array of bytes");
  json::od::array arr;
  if (auto ec = v.get_array().get(arr)) return std::unexpected(json::error_text(ec));
  auto out = std::make_shared<std::vector<uint8_t>>();
  for (auto element : arr) {
    uint64_t n = 0;
    if (auto ec = element.get_uint64().get(n))
      return std::unexpected(
          fmt::format("expected integers from 0 to 255 ({})", json::error_text(ec)));
    if (n > 255) return std::unexpected(fmt::format("{} is not a byte (0 to 255)", n));
    out->push_back(static_cast<uint8_t>(n));
  }
  // The span is taken once the vector has stopped growing, since growth would move its storage.
  // Moving the shared pointer below leaves the bytes where they are.
  std::vector<std::span<const uint8_t>> pieces;
  if (!out->empty()) pieces.emplace_back(out->data(), out->size());
  return Bytes{std::move(out), std::move(pieces)};
}

// Errors from here give the reason alone; read_arguments puts the command and the key around it.
Result<ArgValue> read_one(value& v, ArgType type, const bridge::Blob& blob) {
  switch (type) {
    case ArgType::string: {
      auto s = json::read_string(v);
      if (!s) return std::unexpected(s.error());
      return ArgValue(std::move(*s));
    }
    case ArgType::u64: {
      auto n = json::read_whole_u64(v);
      if (!n) return std::unexpected(n.error());
      return ArgValue(*n);
    }
    case ArgType::f64: {
      auto d = json::read_f64(v);
      if (!d) return std::unexpected(d.error());
      return ArgValue(*d);
    }
    case ArgType::bytes: {
      auto b = read_byte_array(v, blob);
      if (!b) return std::unexpected(b.error());
      return ArgValue(std::move(*b));
    }
  }
  return std::unexpected("unknown argument type");
}

}  // namespace

// Invalid UTF-8 in a result is replaced, where the default handler would throw.
std::string dump_json(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Works in two passes. The first follows the order of the JSON and puts each known key into the
// slot of its spec; the second follows the specs, so the values come out in spec order and the
// first bad spec decides which argument error is returned.
Result<std::vector<ArgValue>> read_arguments(std::string_view command,
                                             std::span<const ArgSpec> specs,
                                             std::string_view args_json, const bridge::Blob& blob) {
  auto whole_call_error = [&](std::string_view reason) {
    return fmt::format("invalid args for command `{}`: {}", command, reason);
  };
  // Empty text counts as an empty object, so a command whose arguments are all optional, or that
  // has none, can be called without any.
  auto doc = json::Document::parse(args_json.empty() ? std::string_view("{}") : args_json);
  if (!doc) return std::unexpected(whole_call_error(doc.error().message));
  auto root = (*doc)->root();
  if (!root) return std::unexpected(whole_call_error(root.error().message));

  // An empty slot means the key was not seen, a slot with an error that it was seen but refused,
  // and a slot with a value that it was read.
  std::vector<std::optional<Result<ArgValue>>> slots(specs.size());
  auto object = json::open_object(*root);
  if (!object) return std::unexpected(whole_call_error("the arguments must be a JSON object"));
  for (auto field_result : *object) {
    json::od::field field;
    if (auto ec = std::move(field_result).get(field))
      return std::unexpected(whole_call_error(json::error_text(ec)));
    std::string_view key;
    if (auto ec = field.unescaped_key().get(key))
      return std::unexpected(whole_call_error(json::error_text(ec)));
    // A key that matches no spec falls through this loop and is ignored.
    for (size_t i = 0; i < specs.size(); ++i) {
      if (key != specs[i].key) continue;
      // A repeated key replaces even a good first value with an error, so neither occurrence wins
      // silently.
      if (slots[i]) {
        slots[i] = std::unexpected(std::string("the key occurs twice"));
        break;
      }
      value v = field.value();
      if (specs[i].optional && json::is_null(v))
        slots[i] = ArgValue(std::monostate{});
      else
        slots[i] = read_one(v, specs[i].type, blob);
      break;
    }
  }

  std::vector<ArgValue> values;
  values.reserve(specs.size());
  for (size_t i = 0; i < specs.size(); ++i) {
    // An optional argument left out and one given as null both reach the handler as
    // std::monostate.
    if (!slots[i] && specs[i].optional) slots[i] = ArgValue(std::monostate{});
    if (!slots[i])
      return std::unexpected(invalid_argument_text(
          command, specs[i].key,
          fmt::format("command {} missing required key {}", command, specs[i].key)));
    if (!*slots[i])
      return std::unexpected(
          invalid_argument_text(command, specs[i].key, slots[i]->error().message));
    values.push_back(std::move(**slots[i]));
  }
  return values;
}

}  // namespace detail

// Does nothing for a name that is not in the table, so the command must be added first.
void CommandTable::stage_parts(
    std::string_view name,
    Result<std::unique_ptr<platform::UnnamedFile>> (*create)(platform::App&)) {
  if (auto it = commands_.find(name); it != commands_.end()) it->second.stage_parts = create;
}

// The pointer leads into the table's own entry; work that may outlast the table has to copy the
// Command, as dispatch does for its tasks.
const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : commands_) out.push_back(name);
  return out;
}

// Needs only the command name, window label, page URL and origin, so the bridge hooks can call it
// before a body is read. dispatch calls it again for the complete call.
Result<void> CommandTable::admit(platform::App& app, const Invocation& call) const {
  const auto server = app.state<AppServerOrigin>();
  const Caller caller{call.window_label, call.page_url, call.origin};
  if (auto allowed = check_permission(call.command, caller, server.get()); !allowed)
    return std::unexpected(std::move(allowed.error().text));
  return {};
}

void CommandTable::dispatch(platform::App& app, Invocation call) const {
  // Captures nothing, so the tasks below can copy it and use it on another thread after dispatch
  // has returned.
  auto reply = [](Invocation& c, Result<std::string> r) {
    if (r)
      c.respond(Answer{true, std::move(*r)});
    else
      c.respond(Answer{false, std::move(r.error().message)});
  };
  // Admission comes before the lookup, so a refused call gets the permission text even if no such
  // command exists.
  if (auto allowed = admit(app, call); !allowed) {
    reply(call, std::unexpected(std::move(allowed.error())));
    return;
  }
  const Command* command = find(call.command);
  if (command == nullptr) {
    reply(call, std::unexpected(command_not_found_text(call.command)));
    return;
  }
  if (command->run_later) {
    // run_later takes precedence over runs_on. The callback owns a copy of respond, so it can
    // still answer once this call object is gone.
    command->run_later(app, command->name, call, [respond = call.respond](Result<std::string> r) {
      if (r)
        respond(Answer{true, std::move(*r)});
      else
        respond(Answer{false, std::move(r.error().message)});
    });
    return;
  }
  if (command->runs_on == RunsOn::window_thread) {
    // Nothing is handed over here: run executes on the thread that called dispatch and the answer
    // goes out before dispatch returns.
    reply(call, command->run(app, command->name, call));
    return;
  }
  if (command->runs_on == RunsOn::async_after_pick) {
    // For these commands run is only the check before the dialog. Its error is answered without
    // showing one, and its result is dropped on success.
    if (auto checked = command->run(app, command->name, call); !checked) {
      reply(call, std::unexpected(std::move(checked.error())));
      return;
    }
    // No thread waits for the user: the dialog's answer starts the rest on the blocking pool.
    pick_files(app, command->dialog(), command->picker,
               [command = *command, &app, call = std::move(call), reply](PickResult picked) {
                 // The outer lambda is not mutable, so command and call are copied into the job.
                 // The job itself is mutable because reply takes the call by non-const reference
                 // and picked is moved out.
                 AsyncRuntime::global().spawn_blocking(
                     [command, &app, call, reply, picked = std::move(picked)]() mutable {
                       if (!picked) {
                         reply(call, std::unexpected(std::move(picked.error())));
                         return;
                       }
                       // after_pick receives the app and the picked result but not the call, so
                       // the arguments play no part after the check above.
                       reply(call, command.after_pick(app, std::move(*picked)));
                     });
               });
    return;
  }
  // The whole call moves onto the async runtime; the handler's answer is sent from there. The
  // task takes its own copy of the command, so it never depends on the table outliving it.
  auto task = [command = *command, &app, call = std::move(call), reply]() mutable {
    reply(call, command.run(app, command.name, call));
  };
  // The file queue keeps these commands in the order they were dispatched, also behind upload
  // parts that the bridge hooks queued there earlier. The last branch takes the remaining kinds to
  // the workers.
  if (command->runs_on == RunsOn::file_queue)
    AsyncRuntime::global().spawn_ordered(std::move(task));
  else if (command->runs_on == RunsOn::blocking)
    AsyncRuntime::global().spawn_blocking(std::move(task));
  else
    AsyncRuntime::global().spawn(std::move(task));
}

}  // namespace mervo
