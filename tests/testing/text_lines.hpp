// Splitting a multi-line message (an error text) into its lines, for tests of
// both the fake host and the real one.
#pragma once

#include <string>
#include <vector>

namespace vardo::test_support {

// The lines of `text` without their line feeds; a final line feed gives a
// final empty line, so that a missing or extra one shows.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  lines.push_back(text.substr(start));
  return lines;
}

}  // namespace vardo::test_support
