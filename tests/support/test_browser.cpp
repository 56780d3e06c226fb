/*
 * Registers a small shell script as the XDG default handler of http and https, so that a test can
 * read the addresses opened from a file.
 */
#include "test_browser.h"

#include "test_support.h"

namespace mervo::testing {

namespace fs = std::filesystem;

TestBrowser register_test_browser(const fs::path& root) {
  TestBrowser browser{root / "data", root / "config", root / "browser-opened.txt"};
  const fs::path program = root / "test-browser.sh";
  // The record file does not exist until the first start; >> then adds a line for each further
  // one.
  write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + browser.record.string() + "'\n");
  fs::permissions(program, fs::perms::owner_all);
  write_file(browser.data_home / "applications" / "mervo-test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" + program.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  write_file(browser.config_home / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=mervo-test-browser.desktop\n"
             "x-scheme-handler/https=mervo-test-browser.desktop\n");
  return browser;
}

}  // namespace mervo::testing
