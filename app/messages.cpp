#include "app/messages.hpp"

// gettext is the C library's on Linux; mingw-w64 has none, and the Windows
// build speaks English (the texts themselves).
#ifndef _WIN32
#include <libintl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#ifndef VARDO_LOCALEDIR
#define VARDO_LOCALEDIR "/usr/share/locale"
#endif

namespace vardo::app {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDomain = "panelauth";

// Read by every translation, set once before any thread starts.
std::atomic<bool> g_chinese{false};

// The language code of a locale or LANGUAGE entry: "zh" of "zh_CN.UTF-8@x".
std::string_view language_code(std::string_view locale) { return locale.substr(0, locale.find_first_of("_.@")); }

#ifndef _WIN32
// The folder that holds zh_CN/LC_MESSAGES/panelauth.mo: next to the binary in
// a build tree, ../share/locale from it in an installed tree (whatever the
// prefix), else the folder the build was configured with.
std::string catalogue_folder() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  std::vector<fs::path> candidates;
  if (!ec) {
    candidates.push_back(self.parent_path() / "locale");
    candidates.push_back(self.parent_path().parent_path() / "share" / "locale");
  }
  for (const fs::path& folder : candidates) {
    if (fs::is_regular_file(folder / "zh_CN" / "LC_MESSAGES" / "panelauth.mo", ec)) return folder.string();
  }
  return VARDO_LOCALEDIR;
}

#endif

}  // namespace

Language language_from(const std::function<const char*(const char*)>& getenv) {
  const auto set = [&](const char* name) {
    const char* value = getenv(name);
    return std::string_view(value == nullptr ? "" : value);
  };
  // gettext takes the first entry of LANGUAGE that has a catalogue; English
  // is the msgids themselves.
  if (const std::string_view list = set("LANGUAGE"); !list.empty()) {
    for (std::size_t start = 0; start <= list.size();) {
      const std::size_t end = std::min(list.find(':', start), list.size());
      const std::string_view code = language_code(list.substr(start, end - start));
      if (code == "zh") return Language::Chinese;
      if (code == "en") return Language::English;
      start = end + 1;
    }
    return Language::English;
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::string_view locale = set(name);
    if (locale.empty()) continue;
    const std::string_view code = language_code(locale);
    return code == "zh" || code == "C" || code == "POSIX" ? Language::Chinese : Language::English;
  }
  return Language::Chinese;
}

Language language_named(std::string_view name) {
  if (name == "zh") return Language::Chinese;
  if (name == "en") return Language::English;
  throw std::invalid_argument("--lang takes zh or en");
}

void use_language(Language language) {
#ifdef _WIN32
  (void)language;
  g_chinese = false;
#else
  if (language == Language::English) {
    g_chinese = false;
    return;
  }
  // gettext ignores LANGUAGE in the "C" locale, and there may be no zh_CN
  // locale on the machine: C.UTF-8 (always there on Debian; else zh_CN.UTF-8)
  // with LANGUAGE does it, and touches only the messages, not how numbers or
  // dates are written.
  if (std::setlocale(LC_MESSAGES, "C.UTF-8") == nullptr) std::setlocale(LC_MESSAGES, "zh_CN.UTF-8");
  ::setenv("LANGUAGE", "zh_CN", 1);
  const std::string folder = catalogue_folder();
  ::bindtextdomain(kDomain, folder.c_str());
  // Whatever the character set of LC_CTYPE: the catalogue's UTF-8 unchanged.
  ::bind_textdomain_codeset(kDomain, "UTF-8");
  // LANGUAGE reaches every text domain; the C library's own texts (strerror,
  // gai_strerror) are library texts and stay as they are: our folder holds no
  // catalogue for them.
  ::bindtextdomain("libc", folder.c_str());
  g_chinese = true;
#endif
}

#ifdef _WIN32
const char* tr(const char* msgid) { return msgid; }

const char* trn(const char* singular, const char* plural, unsigned long n) { return n == 1 ? singular : plural; }
#else
const char* tr(const char* msgid) { return g_chinese ? ::dgettext(kDomain, msgid) : msgid; }

const char* trn(const char* singular, const char* plural, unsigned long n) {
  if (g_chinese) return ::dngettext(kDomain, singular, plural, n);
  return n == 1 ? singular : plural;
}
#endif

std::string format_texts(std::string_view pattern, std::span<const std::string> args) {
  std::string out;
  out.reserve(pattern.size() + 32);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9') {
      const auto n = static_cast<std::size_t>(pattern[i + 1] - '1');
      if (n < args.size()) {
        out += args[n];
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace vardo::app
