// The shipped program's entry: the fixed configuration, the bundled app server. It reads no
// command line and no settings file.
#include "app/run.h"

int main() {
  return mervo::run_application(mervo::RunSettings{});
}
