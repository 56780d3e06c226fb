// The command bridge handed to the back-end: the page script with this run's key, the caller
// check before any body is read, and the decoding, dispatch and answer of every call, all for
// one command table.
#pragma once

#include "bridge/command_table.h"
#include "bridge/invocation.h"
#include "platform/shell.h"

namespace mervo::bridge {

// The response for an answer: 200 with the JSON result, or 400 with the error text.
platform::BridgeResponse encode_answer(const Answer& answer);

// The hooks of `table`, which must outlive the application (async commands keep pointers into
// it).
platform::BridgeHooks bridge_hooks(const CommandTable& table);

}  // namespace mervo::bridge
