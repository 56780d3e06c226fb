// Compiled by ctest, not run: adding a command with one argument name too few must not compile
// (MERVO_KEYS_MATCH set: the same registration with every name given, which must compile).
#include "bridge/command_table.h"

namespace {

mervo::Result<mervo::Null> save(std::string name, std::string content) {
  (void)name;
  (void)content;
  return mervo::Null{};
}

}  // namespace

void register_commands(mervo::CommandTable& table) {
#ifdef MERVO_KEYS_MATCH
  table.add("save_project", mervo::RunsOn::window_thread, &save, "name", "content");
#else
  table.add("save_project", mervo::RunsOn::window_thread, &save, "name");
#endif
}
