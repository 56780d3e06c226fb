// The Studio page keeps its data in the web view's IndexedDB, which is stored per origin
// (http://127.0.0.1:<port>). When the port changes, the newest data of another 127.0.0.1 origin
// is copied into the new origin's folders, unless the new origin already has data.
//
// Two layouts are searched on every platform: WebView2's (EBWebView/Default/IndexedDB, below)
// and WebKitGTK's (webkit_storage_layout.h), which also carries the page's local storage.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace mervo {

// "http_127.0.0.1_{port}"
std::string origin_stem(uint16_t port);

// The IndexedDB folders searched, in order: inside the web view's data folder when one is given
// apart from the app data folder (WebView2's profile in the local application data folder),
// beside the app data folder under com.mervo.studio and "Mervo Studio" (when the app data
// folder has a parent), then inside it; each .../EBWebView/Default/IndexedDB.
std::vector<std::filesystem::path> indexeddb_folders(
    const std::filesystem::path& app_data_dir, const std::filesystem::path& web_view_data_dir = {});

// Never fails and never deletes: every error is ignored. Runs both layouts' carry-overs, in the
// web view's data folder `web_view_data_dir` (platform/single_instance.h; empty: the app data
// folder).
void carry_over_browser_storage(const std::filesystem::path& app_data_dir, uint16_t port,
                                const std::filesystem::path& web_view_data_dir = {});

// WebKitGTK's layout inside the web view's data folder `data_dir`: the IndexedDB folder and the
// local storage files of the other 127.0.0.1 origin with the newest write are copied to the
// origin of `port`. Each of the two only when the origin of `port` has none of it at all (no
// file, or an empty IndexedDB folder); nothing of the web view's is ever overwritten or removed.
// A copy is made under a temporary name ("{name}.carry-over") and put in place only when whole;
// every error is ignored.
void carry_over_webkit_storage(const std::filesystem::path& data_dir, uint16_t port);

// Copies a folder tree file by file (links followed), replacing files of the same names and
// leaving other files in place. Stops at the first error and returns it (what was copied stays).
Result<void> copy_folder_tree(const std::filesystem::path& source,
                              const std::filesystem::path& destination);

}  // namespace mervo
