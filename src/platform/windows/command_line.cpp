#include "platform/windows/command_line.h"

#include <fmt/format.h>

namespace mervo::platform {

std::string windows_command_line(std::string_view program, const std::vector<std::string>& args) {
  std::string line = fmt::format("\"{}\"", program);
  for (const auto& arg : args) {
    line.push_back(' ');
    // An empty argument is a pair of quotes, or it would vanish.
    const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    if (quote) line.push_back('"');
    size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes are literal, except before a double quote: there each is doubled, and the
      // quote itself gets one.
      line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      backslashes = 0;
      line.push_back(c);
    }
    // Before the closing quote too.
    line.append(quote ? backslashes * 2 : backslashes, '\\');
    if (quote) line.push_back('"');
  }
  return line;
}

}  // namespace mervo::platform
