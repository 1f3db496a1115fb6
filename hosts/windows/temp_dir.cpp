#include <windows.h>

#include <string>

#include "hosts/common/random.hpp"
#include "hosts/common/temp_dir.hpp"
#include "hosts/windows/wide.hpp"

namespace vardo::native {

namespace fs = std::filesystem;

// The folder takes the permissions of the user's temporary folder, which is
// the user's own (in the profile), like mkdtemp's 0700 on Linux.
fs::path make_temp_dir(std::string_view prefix) {
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0;; ++attempt) {
    const fs::path dir = base / fs::path(windows::widen(std::string(prefix) + random_hex(3)));
    if (::CreateDirectoryW(dir.c_str(), nullptr)) return dir;
    const DWORD error = ::GetLastError();
    if (error != ERROR_ALREADY_EXISTS || attempt == 100)
      windows::throw_error(error, "cannot make a temporary folder " + windows::narrow(dir.native()));
  }
}

}  // namespace vardo::native
