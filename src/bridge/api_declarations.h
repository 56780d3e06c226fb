// The page's API as TypeScript declarations, written from a command table: every command with
// the arguments it reads (named as the table binds them) and its answer, every event with its
// payload, and each record they name (bridge/api_types.h). The build writes them into the
// @mervo/desktop-bridge package (packages/desktop-bridge/api.d.ts), against which the page is
// type-checked. Beside them, the check that a real answer or payload matches its declared type.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/error.h"
#include "bridge/command_table.h"

namespace mervo {

// The declarations, the same bytes for the same table: a heading, the Bytes type, the records in
// the order of their names, the interface Commands (one member per command, in the order of
// their names: { args: {...}; answer: ... }), the interface Events (in the order of their
// names), and the types CommandName and EventName. A command without arguments takes
// Record<string, never>; an optional argument is "key?: T | null". Fails when two different
// records have the same name.
Result<std::string> typescript_declarations(const CommandTable& table);

// Whether `answer`, the JSON answer a command of `table` gave, is of its declared type
// (api::check_json; its place is "<command> answer"). Fails for a command the table lacks.
Result<void> check_answer(const CommandTable& table, std::string_view command,
                          const nlohmann::json& answer);

// The same for an event's payload; fails for an event the table does not declare.
Result<void> check_event(const CommandTable& table, std::string_view event,
                         const nlohmann::json& payload);

}  // namespace mervo
