// The native file-open dialog as the commands use it. Waiting for the user holds no thread: the
// dialog runs on the window thread and its answer is handed on when it comes, so open dialogs
// never take the async runtime's workers from other commands.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/app.h"

namespace mervo {

// The user's choice (nothing when cancelled), or the error text.
using PickResult = Result<platform::DialogResult>;

// Shows the dialog `spec` over its owner window; callable from any thread. `then` runs exactly
// once: on the window thread with the choice, or with one of these texts (`picker` names the
// dialog, e.g. "video picker"):
//   "The Studio window is not available."          the main window is gone;
//   "Could not open the <picker>: <reason>"        the window thread takes no more tasks (then
//                                                   runs on the calling thread);
//   "The <picker> did not return a result: <why>"  the dialog was dropped without an answer.
void pick_files(platform::App& app, platform::OpenDialogSpec spec, std::string_view picker,
                std::function<void(PickResult)> then);

}  // namespace mervo
