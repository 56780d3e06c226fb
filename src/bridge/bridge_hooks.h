// The command bridge handed to the back-end: the page script with this run's key, the caller
// check before any body is read, and the decoding, dispatch and answer of every call, all for
// one command table.
#pragma once

#include <chrono>

#include "bridge/command_table.h"
#include "bridge/invocation.h"
#include "bridge/part_uploads.h"
#include "platform/shell.h"

namespace mervo::bridge {

// The response for an answer: 200 with the JSON result, or 400 with the error text.
platform::BridgeResponse encode_answer(const Answer& answer);

// The hooks of `table`, which must outlive the application (async commands keep pointers into
// it). Byte arrays sent in parts ahead of their call are dropped when their parts stop coming
// for `idle_limit` (see PartUploads).
platform::BridgeHooks bridge_hooks(
    const CommandTable& table, std::chrono::steady_clock::duration idle_limit = kUploadIdleLimit);

}  // namespace mervo::bridge
