#include "bridge/api_declarations.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <vector>

namespace mervo {

namespace {

constexpr std::string_view kHeading =
    R"(// The Mervo Studio desktop shell's commands and events as the page sees them. Written by the
// shell's build from its command table: do not edit. After a change of the table, build and
// copy build/packages/desktop-bridge/api.d.ts here (packages/desktop-bridge/README.md).

/** A byte array: raw bytes as a Uint8Array or an ArrayBuffer, or an array of numbers 0-255. */
export type Bytes = Uint8Array | ArrayBuffer | number[];
)";

// A member name as written in an interface: bare when it is an identifier, else quoted.
std::string property_name(std::string_view key) {
  auto identifier_char = [](char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
           (!first && c >= '0' && c <= '9');
  };
  bool bare = !key.empty();
  for (size_t i = 0; i < key.size() && bare; ++i) bare = identifier_char(key[i], i == 0);
  if (bare) return std::string(key);
  return nlohmann::json(std::string(key)).dump();
}

// A documentation comment at `indent`, or nothing for an empty text.
std::string doc_comment(std::string_view doc, std::string_view indent) {
  if (doc.empty()) return {};
  std::string text(doc);
  for (size_t at = 0; (at = text.find("*/", at)) != std::string::npos;) text.replace(at, 2, "*\\/");
  return fmt::format("{}/** {} */\n", indent, text);
}

// Every record `type` names, by name; fails when two different ones share a name.
Result<void> collect_records(const api::Type& type,
                             std::map<std::string_view, const api::Type*>& out) {
  if (type.kind == api::Kind::record) {
    auto [at, added] = out.emplace(type.name, &type);
    if (!added && at->second != &type)
      return std::unexpected(fmt::format("two records are named {}", type.name));
    if (!added) return {};
    for (const auto& m : type.members)
      if (auto r = collect_records(*m.type, out); !r) return r;
  }
  if (type.item != nullptr) return collect_records(*type.item, out);
  return {};
}

std::string arguments_text(const Command& command) {
  if (command.arguments.empty()) return "Record<string, never>";
  std::string text = "{ ";
  for (size_t i = 0; i < command.arguments.size(); ++i) {
    const auto& arg = command.arguments[i];
    text += fmt::format("{}{}{}: {}", i ? "; " : "", property_name(arg.key),
                        arg.optional ? "?" : "", api::typescript_type(*arg.declared));
  }
  return text + " }";
}

}  // namespace

Result<std::string> typescript_declarations(const CommandTable& table) {
  std::map<std::string_view, const api::Type*> records;
  const auto names = table.names();
  for (const auto& name : names) {
    const Command* command = table.find(name);
    for (const auto& arg : command->arguments)
      if (auto r = collect_records(*arg.declared, records); !r) return std::unexpected(r.error());
    if (auto r = collect_records(*command->answer, records); !r) return std::unexpected(r.error());
  }
  for (const auto& event : table.events())
    if (auto r = collect_records(*event.payload, records); !r) return std::unexpected(r.error());

  std::string out(kHeading);
  for (const auto& [name, record] : records) {
    out += "\n" + doc_comment(record->doc, "");
    out += fmt::format("export interface {} {{\n", name);
    for (const auto& m : record->members)
      out += doc_comment(m.doc, "  ") +
             fmt::format("  {}: {};\n", property_name(m.key), api::typescript_type(*m.type));
    out += "}\n";
  }

  out += "\n/** Every command of the shell: the arguments it reads and what it answers. */\n";
  out += "export interface Commands {\n";
  for (const auto& name : names) {
    const Command* command = table.find(name);
    out += fmt::format("  {}: {{\n    args: {};\n    answer: {};\n  }};\n", property_name(name),
                       arguments_text(*command), api::typescript_type(*command->answer));
  }
  out += "}\n";

  std::vector<EventSpec> events = table.events();
  std::ranges::sort(events, {}, &EventSpec::name);
  out += "\n/** Every event of the shell: what its listeners receive. */\n";
  out += "export interface Events {\n";
  for (const auto& event : events)
    out += doc_comment(event.doc, "  ") + fmt::format("  {}: {};\n", property_name(event.name),
                                                      api::typescript_type(*event.payload));
  out += "}\n";

  out += "\nexport type CommandName = keyof Commands;\nexport type EventName = keyof Events;\n";
  return out;
}

Result<void> check_answer(const CommandTable& table, std::string_view command,
                          const nlohmann::json& answer) {
  const Command* found = table.find(command);
  if (found == nullptr) return std::unexpected(fmt::format("no command {} in the table", command));
  return api::check_json(*found->answer, answer, fmt::format("{} answer", command));
}

Result<void> check_event(const CommandTable& table, std::string_view event,
                         const nlohmann::json& payload) {
  for (const auto& declared : table.events())
    if (declared.name == event)
      return api::check_json(*declared.payload, payload, fmt::format("{} payload", event));
  return std::unexpected(fmt::format("no event {} in the table", event));
}

}  // namespace mervo
