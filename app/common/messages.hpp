// The language of `panelauth demo` and `panelauth doctor`: Simplified Chinese
// by default (the panel's administrators read it), English on request.
// Texts are translated as gettext's tools made them (text domain "panelauth",
// po/zh_CN.po, compiled into the binary); the msgids are the English texts,
// so English needs no catalogue. Until a language is
// chosen every text is its msgid: the library code that prints them for
// machines (doctor --json) and the tests that link them stay in English.
//
// Texts with values take them through placeholders (%1 ... %9) so that a
// translation can order the sentence its own way; xgettext reads tr() and
// trn() (po/gettext.sh).
#pragma once

#include <array>
#include <concepts>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vardo::app {

enum class Language { Chinese, English };

// The language an environment asks for, read as gettext's users expect:
// LANGUAGE (a list; its first Chinese or English entry), else the first of
// LC_ALL, LC_MESSAGES, LANG that is set. Chinese for zh*, and for no setting
// or the C/POSIX locale; English for en* and every other language (there is
// no catalogue for it). `getenv` is std::getenv or a test's table.
Language language_from(const std::function<const char*(const char*)>& getenv);

// `--lang` as the command takes it ("zh" or "en").
Language language_named(std::string_view name);

// Chooses the language of every later tr()/trn(). Call it once, before any
// thread starts and before the first translation. It changes neither the
// locale nor the environment: the C library's own texts stay as they are.
void use_language(Language language);

// A gettext catalogue (.mo, in this machine's byte order) read into memory:
// each msgid's translation, and for a plural entry its first form.
class Catalogue {
 public:
  explicit Catalogue(std::string_view mo);  // throws std::invalid_argument for a broken one
  // The translation, or null when there is none.
  const char* find(const char* msgid) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> texts_;
};

#ifndef _WIN32
// The Chinese catalogue compiled into the binary (generated from po/zh_CN.po).
std::string_view embedded_catalogue();
#endif

// The translation of `msgid` in the chosen language.
const char* tr(const char* msgid);
// The translation of the form that suits `n`.
const char* trn(const char* singular, const char* plural, unsigned long n);

// `pattern` with %1 ... %9 replaced by the texts of `args`, in any order and
// as often as they appear; any other % stays as it is.
std::string format_texts(std::string_view pattern, std::span<const std::string> args);

inline std::string text_arg(std::string_view s) { return std::string(s); }
inline std::string text_arg(const char* s) { return s; }
inline std::string text_arg(std::integral auto n) { return std::to_string(n); }

template <typename... Args>
std::string format(std::string_view pattern, const Args&... args) {
  const std::array<std::string, sizeof...(Args)> texts{text_arg(args)...};
  return format_texts(pattern, texts);
}

}  // namespace vardo::app
