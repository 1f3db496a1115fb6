/*
 * Reads the host's configuration from the environment, with defaults for what is unset, and checks
 * it. from_env starts from the default constructor and replaces fields one by one; a number that
 * does not parse ends it with an exception, so no half-filled Settings is returned. require_https
 * is a separate step that from_env does not call, which leaves room for other overrides before it.
 */
#include "hosts/common/settings.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "api/cloud.hpp"

namespace vardo::native {
namespace {

std::string env_or(const char* name, std::string fallback) { return environment(name).value_or(std::move(fallback)); }

std::filesystem::path absolute_folder(const std::string& text) {
  // A relative path is joined to the current folder, then . and .. are removed by text alone,
  // without following symbolic links: ../panel seen from /srv/app becomes /srv/panel.
  return std::filesystem::absolute(utf8_path(text)).lexically_normal();
}

}  // namespace

std::optional<std::string> environment(const char* name) {
#ifdef _WIN32
  const std::wstring wide_name(name, name + std::char_traits<char>::length(name));  // names are ASCII
  const wchar_t* value = ::_wgetenv(wide_name.c_str());
  if (value == nullptr || *value == L'\0') return std::nullopt;
  const int length = static_cast<int>(std::char_traits<wchar_t>::length(value));
  // The first call has no buffer and only measures. Since the length passed leaves out the
  // terminator, the count does too, and the string is made exactly as long as the text.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, value, length, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, value, length, text.data(), n, nullptr, nullptr);
  return text;
#else
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
#endif
}

// panel_dir is declared before work_dir, so it already has its value when work_dir copies it.
Settings::Settings()
    : panel_dir(std::filesystem::current_path()), work_dir(panel_dir), cloud_api(kDefaultCloudApiRoot) {}

std::chrono::milliseconds parse_seconds(const std::string& text) {
  std::size_t used = 0;
  double seconds = 0;
  try {
    seconds = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // used stays below the text's length when something follows the number, as in 10s, and is 0 when
  // stod threw. stod also accepts inf and nan, which the isfinite test turns away.
  if (used == 0 || used != text.size() || !std::isfinite(seconds) || seconds <= 0 || seconds > 86'400.0) {
    throw std::invalid_argument("'" + text + "' is not a number of seconds (greater than 0, at most 86400, e.g. 2.5)");
  }
  // Rounding up keeps a tiny positive duration from becoming zero: 0.0001 gives 0.1 ms and so 1
  // ms, while 2.5 gives 2500 ms.
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000.0)));
}

Settings Settings::from_env() {
  Settings s;
  if (const auto panel = environment("VARDO_PANEL")) s.panel_dir = absolute_folder(*panel);
  // Has to follow the line above, so that the work folder defaults to the panel folder just read
  // and not to the current folder.
  s.work_dir = s.panel_dir;
  if (const auto work = environment("VARDO_WORK_DIR")) s.work_dir = absolute_folder(*work);
  s.cloud_api = env_or("VARDO_CLOUD", s.cloud_api);
  s.home = env_or("VARDO_HOME", s.home);
  s.ca_file = env_or("VARDO_CA_FILE", s.ca_file);
  s.version = env_or("VARDO_VERSION", s.version);

  auto seconds = [](const char* name, std::chrono::milliseconds fallback) {
    const auto value = environment(name);
    if (!value) return fallback;
    try {
      return parse_seconds(*value);
    } catch (const std::invalid_argument& e) {
      // parse_seconds knows only the text, so the variable's name is put in front here.
      throw std::invalid_argument(std::string(name) + ": " + e.what());
    }
  };
  s.connect_timeout = seconds("VARDO_CONNECT_TIMEOUT", s.connect_timeout);
  s.timeout = seconds("VARDO_TIMEOUT", s.timeout);

  if (const auto cap = environment("VARDO_MAX_ANSWER")) {
    const std::string& text = *cap;
    std::size_t used = 0;
    unsigned long long bytes = 0;
    try {
      bytes = std::stoull(text, &used);
    } catch (const std::exception&) {
      // Text without a number and a number too large for the type both throw in stoull, and both
      // end in the refusal below.
      used = 0;
    }
    if (used == 0 || used != text.size() || bytes == 0 || text.front() == '-') {
      throw std::invalid_argument("VARDO_MAX_ANSWER: '" + text +
                                  "' is not a number of bytes (a whole number greater than 0)");
    }
    s.max_answer_bytes = static_cast<std::size_t>(bytes);
  }
  return s;
}

void Settings::require_https() const {
  for (const auto& [what, url] : {std::pair<const char*, const std::string&>{"the cloud root", cloud_api},
                                  std::pair<const char*, const std::string&>{"the home site", home}}) {
    // The cloud root is tested first, so it is the one named when both URLs fail.
    if (!url.starts_with("https://"))
      throw std::invalid_argument(std::string(what) +
                                  " must be an https:// URL (its requests carry the access key): '" + url + "'");
  }
}

std::filesystem::path Settings::resolve(const std::string& path) const {
  std::filesystem::path p = utf8_path(path);
  if (p.is_absolute()) return p;
  return work_dir / p;
}

}  // namespace vardo::native
