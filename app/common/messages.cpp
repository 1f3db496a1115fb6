#include "app/common/messages.hpp"

// The Chinese texts come from the catalogue compiled into the binary (the
// gettext .mo of po/zh_CN.po), read here: where the binary lies does not
// matter, and the C library's gettext, which would also translate its own
// messages and those of every other library into a character set the "C"
// locale cannot show, stays out of it. The Windows build speaks English
// (the texts themselves).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace vardo::app {

namespace {

// Read by every translation, set once before any thread starts.
std::atomic<bool> g_chinese{false};

// The language code of a locale or LANGUAGE entry: "zh" of "zh_CN.UTF-8@x".
std::string_view language_code(std::string_view locale) { return locale.substr(0, locale.find_first_of("_.@")); }

}  // namespace

Catalogue::Catalogue(std::string_view mo) {
  const auto word = [&](std::size_t at) -> std::uint32_t {
    if (at > mo.size() || mo.size() - at < 4) throw std::invalid_argument("message catalogue cut short");
    std::uint32_t v = 0;
    std::memcpy(&v, mo.data() + at, 4);
    return v;
  };
  constexpr std::uint32_t kMagic = 0x950412de;
  if (word(0) != kMagic) throw std::invalid_argument("not a message catalogue in this byte order");
  const std::uint32_t count = word(8);
  const std::uint32_t originals = word(12);
  const std::uint32_t translations = word(16);
  const auto text = [&](std::uint32_t table, std::uint32_t i) {
    const std::uint32_t length = word(table + 8 * std::size_t{i});
    const std::uint32_t offset = word(table + 8 * std::size_t{i} + 4);
    if (offset > mo.size() || mo.size() - offset < length) throw std::invalid_argument("message catalogue cut short");
    return mo.substr(offset, length);
  };
  texts_.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // A plural entry is "singular\0plural": it is found by its singular, and
    // its first form serves every count (Chinese has one).
    const std::string_view original = text(originals, i);
    const std::string_view translated = text(translations, i);
    const std::string_view key = original.substr(0, original.find('\0'));
    const std::string_view form = translated.substr(0, translated.find('\0'));
    if (key.empty() || form.empty()) continue;  // the header, or an untranslated entry
    texts_.emplace(std::string(key), std::string(form));
  }
}

const char* Catalogue::find(const char* msgid) const {
  const auto it = texts_.find(std::string_view(msgid));
  return it == texts_.end() ? nullptr : it->second.c_str();
}

namespace {

#ifndef _WIN32
const Catalogue& chinese() {
  static const Catalogue catalogue(embedded_catalogue());
  return catalogue;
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
  if (language == Language::Chinese) (void)chinese();  // read before any thread may ask
  g_chinese = language == Language::Chinese;
#endif
}

#ifdef _WIN32
const char* tr(const char* msgid) { return msgid; }

const char* trn(const char* singular, const char* plural, unsigned long n) { return n == 1 ? singular : plural; }
#else
const char* tr(const char* msgid) {
  if (!g_chinese) return msgid;
  const char* text = chinese().find(msgid);
  return text != nullptr ? text : msgid;
}

const char* trn(const char* singular, const char* plural, unsigned long n) {
  if (g_chinese) {
    if (const char* text = chinese().find(singular)) return text;
  }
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
