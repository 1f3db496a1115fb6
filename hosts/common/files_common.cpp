// What the POSIX (hosts/posix/files.cpp) and the Windows (hosts/windows/files.cpp) file
// access share.
#include <cerrno>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "codec/json.hpp"
#include "hosts/common/files.hpp"

namespace vardo::native {

std::optional<std::string> read_text_file(const std::filesystem::path& path, std::size_t cap) {
  auto text = read_regular_file(path, cap);
  if (text && !is_utf8(*text)) return std::nullopt;
  return text;
}

#ifdef _WIN32
std::optional<std::string> reread_regular_file(const std::filesystem::path& path, std::size_t cap) {
  return read_regular_file(path, cap);
}
#endif

std::optional<std::string> reread_text_file(const std::filesystem::path& path, std::size_t cap) {
  auto text = reread_regular_file(path, cap);
  if (text && !is_utf8(*text)) return std::nullopt;
  return text;
}

void write_file_atomic(const std::filesystem::path& path, const std::string& text, mode_t new_file_mode, Links links) {
  write_file_atomic(
      path, [&text](const std::function<void(std::string_view)>& write) { write(text); }, new_file_mode, links);
}

void create_private_folders(const std::filesystem::path& folder) {
#ifdef _WIN32
  std::filesystem::create_directories(folder);
#else
  // mkdir's mode is narrowed by the umask, never widened: 0700 it is (unless
  // the umask takes the owner's own bits, which it is then asked to).
  std::filesystem::path made;
  for (const auto& part : folder) {
    made /= part;
    if (part.empty() || ::mkdir(made.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (::stat(made.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    throw std::system_error(err == EEXIST ? ENOTDIR : err, std::generic_category(),
                            "cannot make the folder " + made.string());
  }
#endif
}

}  // namespace vardo::native
