// A stand-in for the user's browser: a desktop entry registered as the default handler of
// http and https in an XDG data and configuration folder of the test's, whose program appends
// each address it is started with, one a line, to a file instead of showing it.
#pragma once

#include <filesystem>

namespace mervo::testing {

struct TestBrowser {
  std::filesystem::path data_home;    // for XDG_DATA_HOME
  std::filesystem::path config_home;  // for XDG_CONFIG_HOME
  std::filesystem::path record;       // the addresses it was started with
};

// Writes the handler, its desktop entry and the default-handler list below `root`.
TestBrowser register_test_browser(const std::filesystem::path& root);

}  // namespace mervo::testing
