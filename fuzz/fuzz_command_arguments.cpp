// Fuzz target: the strict JSON reader as every command of the program's table uses it. The input
// is read as one call's JSON argument object for each distinct argument list of the table (the
// real keys and types of the registered handlers), with the input itself as the raw bytes sent
// beside the JSON. No handler runs. A crash, undefined behaviour, or a read value that breaks
// its argument's type is a failure.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "bridge/command_table.h"

namespace {

using mervo::detail::ArgSpec;
using mervo::detail::ArgType;
using mervo::detail::ArgValue;

struct ArgumentList {
  std::string command;
  std::vector<ArgSpec> arguments;
};

bool same_arguments(const std::vector<ArgSpec>& a, const std::vector<ArgSpec>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].key != b[i].key || a[i].type != b[i].type || a[i].optional != b[i].optional)
      return false;
  return true;
}

// The table's commands, one per distinct argument list (commands without arguments read alike).
const std::vector<ArgumentList>& argument_lists() {
  static const std::vector<ArgumentList> lists = [] {
    const mervo::CommandTable table = mervo::build_command_table();
    std::vector<ArgumentList> out;
    for (const auto& name : table.names()) {
      const mervo::Command* command = table.find(name);
      bool known = false;
      for (const auto& list : out)
        known = known || same_arguments(list.arguments, command->arguments);
      if (!known) out.push_back({command->name, command->arguments});
    }
    return out;
  }();
  return lists;
}

bool holds(const ArgValue& value, ArgType type) {
  switch (type) {
    case ArgType::string:
      return std::holds_alternative<std::string>(value);
    case ArgType::u64:
      return std::holds_alternative<uint64_t>(value);
    case ArgType::f64:
      return std::holds_alternative<double>(value);
    case ArgType::bytes:
      return std::holds_alternative<mervo::Bytes>(value);
  }
  return false;
}

// A read value must be of its argument's type; text valid UTF-8; bytes views inside the bytes
// sent beside the JSON (`sent`, one piece here), none empty, or bytes of their own.
bool well_formed(const ArgValue& value, const ArgSpec& spec, const mervo::bridge::Blob& blob,
                 std::span<const uint8_t> sent) {
  if (spec.optional && std::holds_alternative<std::monostate>(value)) return true;
  if (!holds(value, spec.type)) return false;
  if (const auto* text = std::get_if<std::string>(&value))
    return mervo::to_valid_utf8(*text) == *text;
  if (const auto* bytes = std::get_if<mervo::Bytes>(&value)) {
    if (!bytes->owner) return false;
    const bool views_sent = bytes->owner == blob;
    for (auto piece : bytes->pieces) {
      if (piece.empty()) return false;
      const bool inside =
          piece.data() >= sent.data() && piece.data() + piece.size() <= sent.data() + sent.size();
      if (views_sent && !inside) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  const auto blob = mervo::bridge::make_blob(std::vector<uint8_t>(data, data + size));
  const auto views = blob->views(0, blob->size());
  const std::span<const uint8_t> sent = views.empty() ? std::span<const uint8_t>() : views[0];
  for (const auto& list : argument_lists()) {
    auto values = mervo::detail::read_arguments(list.command, list.arguments, json, blob);
    if (!values) continue;
    if (values->size() != list.arguments.size()) __builtin_trap();
    for (size_t i = 0; i < values->size(); ++i)
      if (!well_formed((*values)[i], list.arguments[i], blob, sent)) __builtin_trap();
  }
  return 0;
}
