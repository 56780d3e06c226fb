// The shipped program's entry: the fixed configuration, the bundled app server. It reads no
// command line and no settings file; the one argument it knows is the crash watcher's, which it
// gives itself when it starts its watcher (platform/crash_watch.h).
#include "app/run.h"
#include "platform/crash_watch.h"

int main(int argc, char** argv) {
  if (auto watcher = mervo::platform::run_crash_watcher(argc, argv)) return *watcher;
  return mervo::run_application(mervo::RunSettings{});
}
