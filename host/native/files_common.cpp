// What the POSIX (files.cpp) and the Windows (host/windows/files.cpp) file
// access share.
#include "codec/json.hpp"
#include "host/native/files.hpp"

namespace vardo::native {

std::optional<std::string> read_text_file(const std::filesystem::path& path, std::size_t cap) {
  auto text = read_regular_file(path, cap);
  if (text && !is_utf8(*text)) return std::nullopt;
  return text;
}

void write_file_atomic(const std::filesystem::path& path, const std::string& text, mode_t new_file_mode, Links links) {
  write_file_atomic(
      path, [&text](const std::function<void(std::string_view)>& write) { write(text); }, new_file_mode, links);
}

}  // namespace vardo::native
