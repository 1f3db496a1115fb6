// What the native host is configured with. Fronts start from the environment
// (`Settings::from_env()`) and let their command-line flags override fields.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace vardo::native {

// A path from UTF-8 text, which is what every path inside the program is; on
// Windows a plain std::string would be taken byte by byte.
inline std::filesystem::path utf8_path(const std::string& text) {
#ifdef _WIN32
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
#else
  return std::filesystem::path(text);
#endif
}

// An environment variable's value as UTF-8 text; nothing when it is unset or
// empty. (On Windows the C library's getenv speaks the ANSI code page.)
std::optional<std::string> environment(const char* name);

struct Settings {
  // The panel folder (`get_panel_path()`); absolute.
  std::filesystem::path panel_dir;
  // Relative paths such as `data/product_bay.pl` resolve against this folder;
  // absolute. Usually the panel folder.
  std::filesystem::path work_dir;
  // Root of the cloud API, ending with "/api/".
  std::string cloud_api;
  // The host configuration value "home" (the vendor's home site).
  std::string home = "https://www.vardo.example";
  // A PEM file trusted in addition to the system store; empty for none.
  std::string ca_file;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{60'000};
  // Answers larger than this fail instead of filling memory.
  std::size_t max_answer_bytes = std::size_t{16} << 20;
  // The host panel's version (`public.version()`).
  std::string version = "9.2.0";
  // Lets the HTTP client speak plain HTTP. Only for tests against a loopback
  // HTTP server: never set from flags or the environment, since every request
  // carries the account's access key.
  bool allow_plain_http = false;

  // Defaults, with the panel and work folders set to the current folder.
  Settings();

  // Defaults overridden by the environment: VARDO_PANEL, VARDO_WORK_DIR
  // (default: the panel folder), VARDO_CLOUD, VARDO_HOME, VARDO_CA_FILE,
  // VARDO_CONNECT_TIMEOUT and VARDO_TIMEOUT (seconds, fractions allowed),
  // VARDO_MAX_ANSWER (bytes), VARDO_VERSION. Relative folders become absolute
  // against the current folder. Throws std::invalid_argument naming the
  // variable when a number does not parse.
  static Settings from_env();

  // Throws std::invalid_argument when the cloud root or the home site is not
  // an https:// URL: the requests to both carry the access key.
  void require_https() const;

  // `path` itself when absolute, otherwise `path` under the work folder.
  std::filesystem::path resolve(const std::string& path) const;
};

// Parses a duration given in seconds ("10", "2.5"); throws
// std::invalid_argument for text that is not a positive number.
std::chrono::milliseconds parse_seconds(const std::string& text);

}  // namespace vardo::native
