#include "codec/word_chars.hpp"

#include <algorithm>
#include <array>

#include "codec/utf8.hpp"

namespace vardo {
namespace {

struct Range {
  char32_t first, last;
};

// Must stay ascending and non-overlapping, because a lookup tests a single range.
constexpr Range kWordRanges[] = {
#include "word_ranges.inc"
};

}  // namespace

bool is_word_char(char32_t cp) {
  const auto* end = std::end(kWordRanges);
  const auto* range =
      std::upper_bound(std::begin(kWordRanges), end, cp, [](char32_t c, const Range& r) { return c < r.first; });
  // The range before the first one starting beyond cp is the only candidate; at the beginning
  // there is none.
  return range != std::begin(kWordRanges) && cp <= (range - 1)->last;
}

bool is_word_run(std::string_view text, std::size_t count) {
  // PCRE2 checks the whole subject before matching: any ill-formed byte
  // anywhere fails the match.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // ASCII, what identifiers are made of, answered from the same table
  // without decoding or searching it.
  static const std::array<bool, 0x80> kAscii = [] {
    std::array<bool, 0x80> ascii{};
    for (char32_t c = 0; c < ascii.size(); ++c) ascii[c] = is_word_char(c);
    return ascii;
  }();
  std::size_t words = 0;
  char32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (const auto byte = static_cast<unsigned char>(text[i]); byte < 0x80) {
      if (!kAscii[byte]) return false;
      ++words;
      ++i;
      continue;
    }
    const std::size_t n = decode_utf8(text, i, cp);
    if (n == 0 || !is_word_char(cp)) return false;
    ++words;
    i += n;
  }
  return words == count;
}

}  // namespace vardo
