#include "sandbox/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "hosts/common/files.hpp"
#include "hosts/common/random.hpp"
#include "hosts/common/temp_dir.hpp"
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
    p.owned = true;
  } else {
    try {
      native::create_private_folders(dir);
    } catch (const std::system_error& e) {
      throw std::runtime_error(std::string("sandbox: cannot create state folder: ") + e.what());
    }
    p.dir = dir;
  }
  p.ca = (fs::path(p.dir) / "ca.pem").string();
  p.ca_key = (fs::path(p.dir) / "ca-key.pem").string();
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

std::optional<Authority> load_authority(const Paths& paths, bool rsa, std::string& why) {
  why.clear();
  constexpr std::size_t kCap = std::size_t{64} << 10;  // a PEM key or certificate is a few KiB
  std::error_code ec;
  const bool have_cert = fs::exists(fs::symlink_status(paths.ca, ec));
  const bool have_key = fs::exists(fs::symlink_status(paths.ca_key, ec));
  if (!have_cert && !have_key) return std::nullopt;
  if (!have_key) {
    why = "no CA key is kept beside ca.pem";
    return std::nullopt;
  }
  struct stat st {};
  if (::lstat(paths.ca_key.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "the CA key is not a regular file";
    return std::nullopt;
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    why = "the CA key could be read by other users";
    return std::nullopt;
  }
  Authority ca;
  const auto key = native::read_regular_file(paths.ca_key, kCap, native::Links::Refuse);
  if (!key) {
    why = "the CA key cannot be read";
    return std::nullopt;
  }
  const auto cert = native::read_regular_file(paths.ca, kCap);
  if (!cert) {
    why = "ca.pem cannot be read";
    return std::nullopt;
  }
  ca.key_pem = *key;
  ca.cert_pem = *cert;
  if (auto problem = authority_problem(ca, rsa)) {
    why = std::move(*problem);
    return std::nullopt;
  }
  return ca;
}

void save_authority(const Paths& paths, const Authority& ca) {
  // A file that is replaced keeps its mode: a key file others could read is
  // removed first, so the new key is made 0600.
  std::error_code ec;
  fs::remove(paths.ca_key, ec);
  native::write_file_atomic(paths.ca_key, ca.key_pem, 0600, native::Links::Refuse);
  native::write_file_atomic(paths.ca, ca.cert_pem, 0644);
}

void cleanup(const Paths& paths) {
  if (!paths.owned || paths.dir.empty()) return;
  std::error_code ec;
  // The error_code overload reports failure without throwing, and the result is ignored.
  fs::remove_all(paths.dir, ec);
}

}  // namespace vardo::sandbox
