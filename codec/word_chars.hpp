// Word characters as PCRE2 has them for `\w` in Unicode mode, from a table
// made from the build machine's PCRE2 (codec/generate/word_table.cpp), so
// that every system checks identifiers alike without linking PCRE2.
#pragma once

#include <string_view>

namespace vardo {

// Whether PCRE2 matches `\w` (PCRE2_UTF | PCRE2_UCP) on the code point.
bool is_word_char(char32_t cp);

// What PCRE2 answers for `^\w{count}$` (PCRE2_UTF | PCRE2_UCP) on `text`:
// exactly `count` word characters, optionally followed by one line feed
// (where `$` also matches); text that is not UTF-8 never matches.
bool is_word_run(std::string_view text, std::size_t count);

}  // namespace vardo
