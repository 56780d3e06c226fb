#include "app/startup.h"
#include "base/error.h"

#include <filesystem>
#include <system_error>

#include "bridge/permissions.h"
#include "config/app_config.h"
#include "media/stale_media_files.h"
#include "platform/log.h"
#include "platform/single_instance.h"
#include "platform/system_error.h"
#include "projects/app_data_folder.h"
#include "server/auth_secret.h"
#include "server/desktop_resources.h"
#include "server/port_choice.h"
#include "server/server_log.h"
#include "server/server_process.h"
#include "server/startup_pages.h"
#include "server/startup_worker.h"
#include "server/storage_carry_over.h"

namespace mervo {

Result<LaunchedServer> launch_app_server_early(platform::App& app) {
  // 1. The app data folder.
  auto app_data_dir = app.app_data_dir();
  if (!app_data_dir) return std::unexpected(app_data_dir.error());

  // 2. Its projects folder, with every missing parent.
  std::error_code ec;
  std::filesystem::create_directories(*app_data_dir / kProjectsFolder, ec);
  if (ec) return std::unexpected(platform::os_error(ec));
  // From here on the shell's diagnostics also go to shell.log (with those written before).
  if (auto opened = platform::open_shell_log(*app_data_dir); !opened)
    platform::log_format("shell.log: {}", opened.error());
  // What conversions and audio preparations of an earlier run left behind.
  remove_stale_media_files(*app_data_dir);

  // 3. The resource folder.
  auto resource_dir = app.resource_dir();
  if (!resource_dir) return std::unexpected(resource_dir.error());

  // 4. The app server's runtime and script.
  auto resources = locate_desktop_resources(*resource_dir, executable_dir());
  if (!resources) return std::unexpected(resources.error());

  // 5. The port, 43175 when it can be had. Blocks while it waits for the port.
  PortChoiceOptions port_choice;
  port_choice.server_runtime = resources->node;
  auto address = choose_server_port(port_choice);
  if (!address) return std::unexpected(address.error());
  // From here on, pages of this app server's origin (and of no other port) may call commands.
  app.manage(std::make_shared<AppServerOrigin>(AppServerOrigin{address->port}));

  // 6. The page's browser storage of an earlier port, carried over to this port's origin.
  // It lives in the web view's own data folder (on Windows the local, not the roaming, one).
  auto web_view_dir = platform::web_view_data_dir_for(config::kIdentity.identifier);
  carry_over_browser_storage(*app_data_dir, address->port,
                             web_view_dir ? *web_view_dir : *app_data_dir);

  // 7. server.log, emptied, with a second handle to the same open file. Both handles close when
  // the sequence ends; from then on only the app server holds the file.
  auto startup_log = open_startup_log(*app_data_dir);
  if (!startup_log) return std::unexpected(startup_log.error());

  // 8. The app server process, with this installation's secret (made at the first start), ending
  // with the shell however the shell ends.
  auto secret = auth_secret(*app_data_dir);
  if (!secret) return std::unexpected(secret.error());
  auto server = launch_app_server(*resources, *address, *app_data_dir, *startup_log, *secret);
  if (!server) return std::unexpected(server.error());
  startup_log->out.reset();
  startup_log->err.reset();
  return LaunchedServer{std::move(*app_data_dir), std::move(*resources), std::move(*address),
                        std::move(*secret), std::move(*server)};
}

Result<void> run_startup_sequence(platform::App& app, LaunchedServer server) {
  // 9. The splash page. Should it fail, the server is not left running.
  if (auto shown = show_splash_page(app); !shown) {
    (void)server.process->kill();
    (void)server.process->wait();
    return std::unexpected(shown.error());
  }

  // 10. ServerState around the server process.
  auto state = std::make_shared<ServerState>(std::move(server.process));

  // 11. ServerState registered with the application, where the window-event listener finds it.
  app.manage(state);

  // 12. The startup worker. When it cannot start, it ends the server itself. Once the server is
  // ready, the worker starts it again should it exit.
  if (auto started = start_startup_worker(
          app, state, server.address, kServerReadyTimeout, platform::start_thread,
          app_server_relauncher(server.resources, server.address, server.app_data_dir,
                                std::move(server.secret)));
      !started)
    return std::unexpected(started.error());
  return {};
}

void on_window_event(platform::App& app, platform::Window&, platform::WindowEventKind event) {
  if (event != platform::WindowEventKind::destroyed) return;
  stop_server_on_window_destroyed(app);
}

}  // namespace mervo
