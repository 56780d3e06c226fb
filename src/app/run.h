// Runs Mervo Studio: builds the configuration on its own thread, claims the single instance,
// assembles the application with its hooks and runs it until the last window is gone. Shared by
// the shipped program's entry (main.cpp) and the development build's (main_dev.cpp); what differs
// is only what each entry passes here.
#pragma once

#include <optional>

#include "app/dev_server.h"
#include "config/app_config.h"
#include "platform/app.h"

namespace mervo {

struct RunSettings {
  const config::Identity* identity = &config::kIdentity;
  const config::WindowSettings* main_window = &config::kMainWindow;
  // The development build's server; without it the bundled app server is started.
  std::optional<DevServer> dev_server;
  // Runs first in the setup hook, on the window thread (the benchmark's build starts its
  // window-thread timer here); the shipped program and the development build pass none.
  void (*on_window_thread_start)(platform::App&) = nullptr;
};

// The process's exit status: 0 after the last window closed or when another instance runs,
// 101 when the configuration cannot be built; a failure to run ends the process with 101 after
// "error while running Mervo Studio application: {}" on standard error.
int run_application(RunSettings settings);

}  // namespace mervo
