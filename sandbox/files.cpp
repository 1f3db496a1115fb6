/*
 * Sets up the folder holding the sandbox's state, keeps a demo account in a file, and removes the
 * folder afterwards if it was made here. prepare_state_dir comes first, since its Paths tell
 * cleanup what to delete.
 */
#include "sandbox/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "host/native/files.hpp"
#include "host/native/random.hpp"
#include "host/native/temp_dir.hpp"
#include "sandbox/form.hpp"

namespace vardo::sandbox {
namespace fs = std::filesystem;

Paths prepare_state_dir(const std::string& dir) {
  Paths p;
  if (dir.empty()) {
    try {
      p.dir = native::make_temp_dir("vardo-sandbox-").string();
    } catch (const std::system_error& e) {
      throw std::runtime_error(std::string("sandbox: ") + e.what());
    }
    // Only a temporary folder is marked as owned; cleanup leaves a caller's folder alone.
    p.owned = true;
  } else {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw std::runtime_error("sandbox: cannot create state folder " + dir + ": " + ec.message());
    p.dir = dir;
  }
  p.ca = (fs::path(p.dir) / "ca.pem").string();
  p.account = (fs::path(p.dir) / "account.json").string();
  return p;
}

Json load_or_create_account(const std::string& path) {
  if (const auto text = native::read_regular_file(path)) {
    // With exceptions off, broken JSON yields a discarded value, which fails is_object and leads
    // to a new account.
    Json old = Json::parse(*text, nullptr, false);
    if (old.is_object() && old.contains("uid") && (old["uid"].is_number_integer() || old["uid"].is_string()) &&
        old.contains("access_key") && old["access_key"].is_string() && !old["access_key"].get<std::string>().empty()) {
      return old;
    }
  }
  Json account = {{"uid", 1001}, {"username", "sandbox_demo"}, {"access_key", native::random_hex(16)}};
  // Mode 0600 because the file holds the access key.
  native::write_file_atomic(path, account.dump(), 0600);
  return account;
}

void cleanup(const Paths& paths) {
  if (!paths.owned || paths.dir.empty()) return;
  std::error_code ec;
  // The error_code overload reports failure without throwing, and the result is ignored.
  fs::remove_all(paths.dir, ec);
}

}  // namespace vardo::sandbox
