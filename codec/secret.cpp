#include "codec/secret.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/form.hpp"
#include "codec/utf8.hpp"

namespace vardo {
namespace {

// The key is matched one character at a time, and each character may come in
// any spelling that a peer produces when it echoes a value: as it stands,
// percent-encoded (either case, once or twice, '+' for a space), as an HTML
// character reference, or as a JSON escape. Mixing them within one key is
// accepted too; masking a little more than needed is harmless, missing one
// spelling leaks the key.

bool same_ascii_case_blind(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// "%XX" (either case) holding `byte`, or "%25XX" for a value encoded twice.
std::size_t percent_at(std::string_view t, std::size_t p, unsigned char byte) {
  if (p >= t.size() || t[p] != '%') return 0;
  std::size_t q = p + 1;
  if (same_ascii_case_blind(t, q, "25") && q + 4 <= t.size() && hex_value(t[q + 2]) >= 0 && hex_value(t[q + 3]) >= 0)
    q += 2;
  if (q + 2 > t.size()) return 0;
  const int hi = hex_value(t[q]);
  const int lo = hex_value(t[q + 1]);
  if (hi < 0 || lo < 0 || hi * 16 + lo != byte) return 0;
  return q + 2 - p;
}

// One byte as it stands or percent-encoded.
std::size_t byte_at(std::string_view t, std::size_t p, unsigned char byte) {
  if (p < t.size() && static_cast<unsigned char>(t[p]) == byte) return 1;
  return percent_at(t, p, byte);
}

// An HTML character reference to `cp`: "&#34;", "&#x22;", "&quot;" and the
// other names that escaping functions use. The final ';' may be missing from
// a numeric reference, as browsers allow.
std::size_t html_at(std::string_view t, std::size_t p, char32_t cp) {
  if (p >= t.size() || t[p] != '&') return 0;
  std::size_t q = p + 1;
  if (q < t.size() && t[q] == '#') {
    ++q;
    const bool hex = q < t.size() && (t[q] == 'x' || t[q] == 'X');
    if (hex) ++q;
    const std::size_t digits = q;
    std::uint64_t value = 0;
    while (q < t.size() && q - digits < 10) {
      const int d = hex ? hex_value(t[q]) : (t[q] >= '0' && t[q] <= '9' ? t[q] - '0' : -1);
      if (d < 0) break;
      value = value * (hex ? 16 : 10) + static_cast<unsigned>(d);
      ++q;
    }
    if (q == digits || value != cp) return 0;
    if (q < t.size() && t[q] == ';') ++q;
    return q - p;
  }
  static constexpr std::pair<std::string_view, char32_t> kNames[] = {
      {"quot;", '"'}, {"amp;", '&'},   {"lt;", '<'},   {"gt;", '>'},     {"apos;", '\''},
      {"sol;", '/'},  {"bsol;", '\\'}, {"plus;", '+'}, {"equals;", '='}, {"nbsp;", 0xA0},
  };
  for (const auto& [name, value] : kNames)
    if (value == cp && same_ascii_case_blind(t, q, name)) return q + name.size() - p;
  return 0;
}

// One ASCII character that a JSON escape carries after its backslash: as it
// stands or HTML-escaped (a JSON text shown in a page).
std::size_t escaped_char_at(std::string_view t, std::size_t p, char c) {
  if (p < t.size() && t[p] == c) return 1;
  return html_at(t, p, static_cast<unsigned char>(c));
}

// "\uXXXX" (either case) holding the UTF-16 unit `unit`. Digits are compared
// as they come: in an escaped text most backslashes start another character.
std::size_t u_escape_at(std::string_view t, std::size_t p, char32_t unit) {
  if (t.size() - p < 6 || t[p] != '\\' || (t[p + 1] != 'u' && t[p + 1] != 'U')) return 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int expected = static_cast<int>((unit >> (12 - 4 * i)) & 0xF);
    if (hex_value(t[p + 2 + i]) != expected) return 0;
  }
  return 6;
}

// A JSON escape of `cp`: "\"", "\\", "\/", the short control escapes, or
// "\uXXXX" (a surrogate pair beyond the basic plane).
std::size_t json_at(std::string_view t, std::size_t p, char32_t cp) {
  if (p >= t.size() || t[p] != '\\') return 0;
  if (cp >= 0x10000) {
    const char32_t high = 0xD800 + ((cp - 0x10000) >> 10);
    const char32_t low = 0xDC00 + ((cp - 0x10000) & 0x3FF);
    const std::size_t first = u_escape_at(t, p, high);
    if (first == 0) return 0;
    const std::size_t second = u_escape_at(t, p + first, low);
    return second == 0 ? 0 : first + second;
  }
  if (const std::size_t n = u_escape_at(t, p, cp)) return n;
  char short_form = 0;
  switch (cp) {
    case '"': short_form = '"'; break;
    case '\\': short_form = '\\'; break;
    case '/': short_form = '/'; break;
    case '\b': short_form = 'b'; break;
    case '\f': short_form = 'f'; break;
    case '\n': short_form = 'n'; break;
    case '\r': short_form = 'r'; break;
    case '\t': short_form = 't'; break;
    default: return 0;
  }
  const std::size_t n = escaped_char_at(t, p + 1, short_form);
  return n == 0 ? 0 : 1 + n;
}

struct KeyChar {
  char32_t cp;        // the code point, or the byte itself when the key is not UTF-8
  std::string bytes;  // its UTF-8 form (one byte when the key is not UTF-8)
  bool text;          // a code point: HTML and JSON spellings apply
};

// The lengths that a spelling of one character at a position can take: at
// most two, since a character may be read both ways (a backslash as it
// stands or as "\\", an ampersand as it stands or as "&amp;").
struct Lengths {
  std::array<std::size_t, 2> n{};
  std::size_t count = 0;
  void add(std::size_t length) {
    if (length != 0 && (count == 0 || n[0] != length)) n[count++] = length;
  }
};

Lengths key_char_lengths(std::string_view t, std::size_t p, const KeyChar& k) {
  Lengths lengths;
  std::size_t q = p;
  bool whole = true;
  for (const char b : k.bytes) {
    const std::size_t n = byte_at(t, q, static_cast<unsigned char>(b));
    if (n == 0) {
      whole = false;
      break;
    }
    q += n;
  }
  if (whole) lengths.add(q - p);
  if (p >= t.size() || !k.text) return lengths;
  switch (t[p]) {
    case '+': lengths.add(k.cp == ' ' ? 1 : 0); break;
    case '&': lengths.add(html_at(t, p, k.cp)); break;
    case '\\': lengths.add(json_at(t, p, k.cp)); break;
    default: break;
  }
  return lengths;
}

std::vector<KeyChar> key_chars(std::string_view secret) {
  std::vector<KeyChar> chars;
  std::size_t at = 0;
  while (at < secret.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(secret, at, cp);
    if (len == 0) {
      // Not UTF-8: matched byte by byte, as it stands or percent-encoded.
      chars.clear();
      for (const char b : secret) chars.push_back({static_cast<unsigned char>(b), std::string(1, b), false});
      return chars;
    }
    chars.push_back({cp, std::string(secret.substr(at, len)), true});
    at += len;
  }
  return chars;
}

// The length of the longest spelling of the whole key at `p`, or 0. The
// key's characters are followed like an automaton over the text positions
// reachable so far, so that an ambiguous character never needs a retry.
std::size_t key_at(std::string_view t, std::size_t p, const std::vector<KeyChar>& key) {
  // Most candidates fail on the first character: no set is built for them.
  const Lengths first = key_char_lengths(t, p, key.front());
  if (first.count == 0) return 0;
  thread_local std::vector<std::size_t> ends;
  thread_local std::vector<std::size_t> next;
  ends.clear();
  for (std::size_t i = 0; i < first.count; ++i) ends.push_back(p + first.n[i]);
  for (std::size_t c = 1; c < key.size(); ++c) {
    next.clear();
    for (const std::size_t at : ends) {
      const Lengths lengths = key_char_lengths(t, at, key[c]);
      for (std::size_t i = 0; i < lengths.count; ++i)
        if (std::find(next.begin(), next.end(), at + lengths.n[i]) == next.end()) next.push_back(at + lengths.n[i]);
    }
    if (next.empty()) return 0;
    ends.swap(next);
  }
  return *std::max_element(ends.begin(), ends.end()) - p;
}

// Where a spelling of the key can start: the key's first byte and the
// escape introducers. In an escaped text (the file form writes every
// non-ASCII character as \uXXXX) nearly every candidate is a backslash; when
// the key starts with a plain ASCII character only "\u00" can spell it, and
// other backslashes are not candidates at all.
struct Starts {
  std::array<bool, 256> marked{};
  std::array<unsigned char, 4> bytes{};  // besides the backslash
  std::size_t count = 0;
  bool only_u00 = false;
  void add(unsigned char c) {
    if (marked[c]) return;
    marked[c] = true;
    if (c != '\\') bytes[count++] = c;
  }
  bool at(std::string_view t, std::size_t p) const {
    const auto c = static_cast<unsigned char>(t[p]);
    if (!marked[c]) return false;
    if (c != '\\' || !only_u00) return true;
    return t.size() - p > 3 && (t[p + 1] | 0x20) == 'u' && t[p + 2] == '0' && t[p + 3] == '0';
  }
};

// The first candidate at or after `p`; sixteen positions are tested at a
// time where the machine can.
std::size_t next_start(std::string_view t, std::size_t p, const Starts& starts) {
#if defined(__SSE2__)
  __m128i wanted[4] = {};
  for (std::size_t i = 0; i < starts.count; ++i) wanted[i] = _mm_set1_epi8(static_cast<char>(starts.bytes[i]));
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lower_u = _mm_set1_epi8('u');
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i zero_digit = _mm_set1_epi8('0');
  const auto load = [&t](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + at)); };
  while (t.size() - p >= 19) {  // the block and the three bytes after it
    const __m128i block = load(p);
    __m128i any = _mm_cmpeq_epi8(block, backslash);
    if (starts.only_u00) {
      any = _mm_and_si128(any, _mm_cmpeq_epi8(_mm_or_si128(load(p + 1), case_bit), lower_u));
      any = _mm_and_si128(any, _mm_cmpeq_epi8(load(p + 2), zero_digit));
      any = _mm_and_si128(any, _mm_cmpeq_epi8(load(p + 3), zero_digit));
    }
    for (std::size_t i = 0; i < starts.count; ++i) any = _mm_or_si128(any, _mm_cmpeq_epi8(block, wanted[i]));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(any));
    if (mask != 0) return p + static_cast<std::size_t>(__builtin_ctz(mask));
    p += 16;
  }
#endif
  while (p < t.size() && !starts.at(t, p)) ++p;
  return p;
}

}  // namespace

std::string mask_secret(std::string text, std::string_view secret) {
  if (secret.empty() || text.empty()) return text;
  const std::vector<KeyChar> key = key_chars(secret);
  Starts starts;
  for (const char c : {secret.front(), '%', '&', '\\', '+'}) starts.add(static_cast<unsigned char>(c));
  constexpr std::string_view kShortEscapes = "\"\\/\b\f\n\r\t";
  starts.only_u00 = key.front().text && key.front().cp < 0x80 &&
                    kShortEscapes.find(static_cast<char>(key.front().cp)) == std::string_view::npos;
  std::string out;
  std::size_t copied = 0;
  const std::string_view t = text;
  for (std::size_t p = next_start(t, 0, starts); p < t.size(); p = next_start(t, p, starts)) {
    const std::size_t n = key_at(t, p, key);
    if (n == 0) {
      ++p;
      continue;
    }
    if (out.empty()) out.reserve(text.size());
    out.append(t.substr(copied, p - copied));
    out += "***";
    p += n;
    copied = p;
  }
  if (copied == 0) return text;
  out.append(t.substr(copied));
  return out;
}

}  // namespace vardo
