/*
 * Makes the run's key and builds the scripts that carry the key and events into the page.
 */
#include "bridge/page_script.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <random>

#include "bridge_js.h"

namespace mervo::bridge {

std::string new_bridge_key() {
  std::random_device random;
  std::string key;
  // Padding keeps leading zeros: 0x1f gives "0000001f", so the key is always 32 characters long.
  for (int i = 0; i < 4; ++i) key += fmt::format("{:08x}", random());
  return key;
}

std::string page_script(std::string_view key) {
  std::string script = kBridgeJs;
  constexpr std::string_view kPlaceholder = "__MERVO_BRIDGE_KEY__";
  // Only the first placeholder is replaced.
  if (size_t at = script.find(kPlaceholder); at != std::string::npos)
    script.replace(at, kPlaceholder.size(), key);
  return script;
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  // The guard makes the script do nothing while the page has no emit function.
  return fmt::format("window.__mervoDesktopEmit && window.__mervoDesktopEmit({}, {});",
                     nlohmann::json(std::string(event)).dump(), payload_json);
}

}  // namespace mervo::bridge
