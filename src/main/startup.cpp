#include "main/startup.h"

#include <filesystem>
#include <system_error>

#include "main/app_data.h"
#include "main/error_text.h"
#include "main/startup_pages.h"

namespace mervo {

std::expected<void, std::string> run_startup_sequence(platform::App& app) {
  // 1. The app data folder.
  auto app_data_dir = resolve_app_data_dir(app);
  if (!app_data_dir) return std::unexpected(app_data_dir.error());

  // 2. Its projects folder, with every missing parent.
  std::error_code ec;
  std::filesystem::create_directories(*app_data_dir / kProjectsFolder, ec);
  if (ec) return std::unexpected(system_error_text(ec));

  // 3. The resource folder.
  auto resource_dir = app.resource_dir();
  if (!resource_dir) return std::unexpected(resource_dir.error());

  // 4. Desktop resources lookup.
  // 5. Port choice.
  // 6. Browser storage carry-over.

  // 7. server.log, emptied, with a second handle to the same open file. Both handles close when
  // the sequence ends; from then on only the app server holds the file.
  auto startup_log = open_startup_log(*app_data_dir);
  if (!startup_log) return std::unexpected(startup_log.error());

  // 8. The app server process.

  // 9. The splash page.
  if (auto shown = show_splash_page(app); !shown) return std::unexpected(shown.error());

  // 10. ServerState around the server process.
  // 11. ServerState registered with the application.
  // 12. The startup worker.
  return {};
}

void on_window_event(platform::App&, platform::Window&, platform::WindowEventKind event) {
  if (event != platform::WindowEventKind::destroyed) return;
  // Ending the app server belongs here.
}

}  // namespace mervo
