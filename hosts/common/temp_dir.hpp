// Private temporary folders: the demo panel, the sandbox's state when none is
// named, and every test's scratch space.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace vardo::native {

// A new folder under the system's temporary folder ($TMPDIR, else /tmp; on
// Windows %TMP%, in the user's profile), named `prefix` followed by six
// random characters, readable by its owner only. Throws std::system_error naming the folder it could not make.
std::filesystem::path make_temp_dir(std::string_view prefix);

// A folder from make_temp_dir, removed with everything in it when the holder
// goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix) : path_(make_temp_dir(prefix)) {}
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vardo::native
