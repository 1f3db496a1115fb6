#include "codec/secret.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/utf8.hpp"

namespace vardo {
namespace {

// The key is matched one character at a time. Each character may come as it
// stands or in any escape that a peer's encoder writes (percent, HTML, JSON,
// Python's repr, C's octal), and the characters of such an escape may in turn
// be escaped: a JSON text inside a JSON string writes "a" as \\u0061 and '"'
// as \\\", and a page may show that with &quot;. Masking a little more than
// needed is harmless; missing one spelling leaks the key.

// How many encodings may be stacked on one character of the key: JSON text
// in a JSON string shown in a page takes three.
constexpr int kDepth = 3;

// One escape of a character, in ASCII. Letters are compared in either case
// (hex digits, \U, %2F, &QUOT;), which only ever masks a little more.
struct Pattern {
  std::string text;
  bool semicolon = false;  // a numeric HTML reference: its final ';' may be missing, as browsers allow
};

// Escapes that start with the same character, so that spelling that
// character (itself escaped, perhaps) is done once for all of them.
struct Group {
  char first = 0;
  std::vector<Pattern> rests;  // the patterns without their first character
};
using Groups = std::vector<Group>;

void add(Groups& groups, std::string text, bool semicolon = false) {
  for (char& c : text) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  const char first = text.front();
  auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.first == first; });
  if (it == groups.end()) it = groups.insert(groups.end(), Group{first, {}});
  it->rests.push_back({text.substr(1), semicolon});
}

std::string printed(const char* format, unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Every escape of one byte of the key's UTF-8 form: "%e4", "\xe4", "\344".
void byte_escapes(std::string& percent, std::string& hex, std::string& octal, unsigned char byte) {
  percent += printed("%%%02x", byte);
  hex += printed("\\x%02x", byte);
  octal += printed("\\%03o", byte);
}

// The escapes of a code point (`text`) or of a byte of a key that is not UTF-8.
Groups escapes_of(char32_t cp, std::string_view utf8, bool text) {
  Groups groups;
  std::string percent;
  std::string hex;
  std::string octal;
  for (const char b : utf8) byte_escapes(percent, hex, octal, static_cast<unsigned char>(b));
  add(groups, percent);
  add(groups, hex);  // Python's bytes, C; for an ASCII character also Python's str
  add(groups, octal);
  if (!text) return groups;
  const auto value = static_cast<unsigned>(cp);
  if (cp >= 0x80 && cp < 0x100) {  // Python's str repr of Latin-1 characters
    add(groups, printed("\\x%02x", value));
    add(groups, printed("\\%03o", value));
  }
  if (cp < 0x10000) {
    add(groups, printed("\\u%04x", value));
  } else {
    const unsigned high = 0xD800 + ((value - 0x10000) >> 10);
    const unsigned low = 0xDC00 + ((value - 0x10000) & 0x3FF);
    add(groups, printed("\\u%04x", high) + printed("\\u%04x", low));
  }
  add(groups, printed("\\U%08x", value));  // Python
  static constexpr std::pair<char32_t, const char*> kShort[] = {
      {'"', "\\\""}, {'\'', "\\'"}, {'\\', "\\\\"}, {'/', "\\/"},  {'\b', "\\b"}, {'\f', "\\f"}, {'\n', "\\n"},
      {'\r', "\\r"}, {'\t', "\\t"}, {'\a', "\\a"},  {'\v', "\\v"}, {0, "\\0"},    {0x1B, "\\e"}};
  for (const auto& [c, spelling] : kShort)
    if (c == cp) add(groups, spelling);
  add(groups, printed("&#%u", value), true);
  if (value < 100) add(groups, printed("&#%03u", value), true);  // PHP writes &#039;
  add(groups, printed("&#x%x", value), true);
  static constexpr std::pair<char32_t, const char*> kNames[] = {
      {'"', "&quot;"}, {'&', "&amp;"},   {'<', "&lt;"},    {'>', "&gt;"},     {'\'', "&apos;"},
      {'/', "&sol;"},  {'\\', "&bsol;"}, {'+', "&plus;"},  {'=', "&equals;"}, {0xA0, "&nbsp;"},
      {'#', "&num;"},  {';', "&semi;"},  {'%', "&percnt;"}};
  for (const auto& [c, name] : kNames)
    if (c == cp) add(groups, name);
  return groups;
}

// Letters and digits are never escaped by an encoder, so the characters of
// an escape that can themselves be escaped are the punctuation ones.
const Groups& ascii_escapes(char c) {
  static const std::array<Groups, 128> table = [] {
    std::array<Groups, 128> t;
    for (int i = 0x21; i < 0x7F; ++i) {
      const char ch = static_cast<char>(i);
      const bool alnum = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
      if (!alnum) t[static_cast<std::size_t>(i)] = escapes_of(static_cast<char32_t>(i), std::string(1, ch), true);
    }
    return t;
  }();
  return table[static_cast<unsigned char>(c) & 0x7F];
}

// The text positions where the spellings found so far end. More than fit
// never happen in a real text; the set keeps the first ones.
struct Ends {
  std::array<std::size_t, 16> at{};
  std::size_t n = 0;
  void add(std::size_t end) {
    for (std::size_t i = 0; i < n; ++i)
      if (at[i] == end) return;
    if (n < at.size()) at[n++] = end;
  }
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool may_start_escape(char c) { return c == '%' || c == '&' || c == '\\'; }

void ascii_at(std::string_view t, std::size_t p, char c, int level, Ends& out);

// The ends of the escapes in `groups` at `p`, their characters spelled at `level`.
void escapes_at(std::string_view t, std::size_t p, const Groups& groups, int level, Ends& out) {
  for (const Group& g : groups) {
    if (level == 0 && lower(t[p]) != g.first) continue;
    Ends firsts;
    ascii_at(t, p, g.first, level, firsts);
    for (const Pattern& rest : g.rests) {
      Ends here = firsts;
      for (const char c : rest.text) {
        if (here.n == 0) break;
        Ends next;
        for (std::size_t i = 0; i < here.n; ++i) ascii_at(t, here.at[i], c, level, next);
        here = next;
      }
      for (std::size_t i = 0; i < here.n; ++i) {
        out.add(here.at[i]);
        if (rest.semicolon) ascii_at(t, here.at[i], ';', level, out);
      }
    }
  }
}

// One ASCII character of an escape: as it stands (a letter in either case),
// or escaped again while `level` allows.
void ascii_at(std::string_view t, std::size_t p, char c, int level, Ends& out) {
  if (p >= t.size()) return;
  if (lower(t[p]) == c) out.add(p + 1);
  if (level > 0 && may_start_escape(t[p])) escapes_at(t, p, ascii_escapes(c), level - 1, out);
}

struct KeyChar {
  std::string bytes;  // its UTF-8 form (one byte when the key is not UTF-8)
  bool space = false;
  Groups escapes;
};

// The ends of the spellings of one character of the key at `p`.
void key_char_at(std::string_view t, std::size_t p, const KeyChar& k, Ends& out) {
  if (t.compare(p, k.bytes.size(), k.bytes) == 0) out.add(p + k.bytes.size());
  if (p >= t.size()) return;
  if (k.space && t[p] == '+') out.add(p + 1);
  if (may_start_escape(t[p])) escapes_at(t, p, k.escapes, kDepth - 1, out);
}

std::vector<KeyChar> key_chars(std::string_view secret) {
  std::vector<KeyChar> chars;
  std::size_t at = 0;
  while (at < secret.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(secret, at, cp);
    if (len == 0) {
      // Not UTF-8: matched byte by byte, as it stands or in a byte's escapes.
      chars.clear();
      for (const char b : secret) {
        const std::string byte(1, b);
        chars.push_back({byte, false, escapes_of(static_cast<unsigned char>(b), byte, false)});
      }
      return chars;
    }
    const std::string utf8(secret.substr(at, len));
    chars.push_back({utf8, cp == ' ', escapes_of(cp, utf8, true)});
    at += len;
  }
  return chars;
}

// The length of the longest spelling of the whole key at `p`, or 0. The
// key's characters are followed like an automaton over the text positions
// reachable so far, so that an ambiguous character never needs a retry.
std::size_t key_at(std::string_view t, std::size_t p, const std::vector<KeyChar>& key) {
  Ends ends;
  key_char_at(t, p, key.front(), ends);
  for (std::size_t c = 1; c < key.size() && ends.n != 0; ++c) {
    Ends next;
    for (std::size_t i = 0; i < ends.n; ++i) key_char_at(t, ends.at[i], key[c], next);
    ends = next;
  }
  if (ends.n == 0) return 0;
  return *std::max_element(ends.at.begin(), ends.at.begin() + static_cast<std::ptrdiff_t>(ends.n)) - p;
}

// Where a spelling of the key can start: the key's first byte and the
// escape introducers. In an escaped text (the file form writes every
// non-ASCII character as \uXXXX) nearly every candidate is a backslash; when
// the key starts with a character below U+0100, "\u" followed by anything
// but "00" cannot spell it (nor any escape character), and is skipped.
struct Starts {
  std::array<bool, 256> marked{};
  std::array<unsigned char, 4> bytes{};  // besides the backslash
  std::size_t count = 0;
  bool skip_wide_u = false;
  void add(unsigned char c) {
    if (marked[c]) return;
    marked[c] = true;
    if (c != '\\') bytes[count++] = c;
  }
  bool at(std::string_view t, std::size_t p) const {
    const auto c = static_cast<unsigned char>(t[p]);
    if (!marked[c]) return false;
    if (c != '\\' || !skip_wide_u || t.size() - p < 4 || (t[p + 1] | 0x20) != 'u') return true;
    return t[p + 2] == '0' && t[p + 3] == '0';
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
    if (starts.skip_wide_u) {
      const __m128i u = _mm_cmpeq_epi8(_mm_or_si128(load(p + 1), case_bit), lower_u);
      const __m128i zeros =
          _mm_and_si128(_mm_cmpeq_epi8(load(p + 2), zero_digit), _mm_cmpeq_epi8(load(p + 3), zero_digit));
      any = _mm_andnot_si128(_mm_andnot_si128(zeros, u), any);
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
  if (secret.size() < kShortestMaskedKey || text.empty()) return text;
  const std::vector<KeyChar> key = key_chars(secret);
  Starts starts;
  for (const char c : {secret.front(), '%', '&', '\\', '+'}) starts.add(static_cast<unsigned char>(c));
  // Below U+0100 a character's \u escape is \u00XX; so are those of every
  // escape character, and a surrogate pair needs a key that starts above.
  char32_t first = 0;
  starts.skip_wide_u = decode_utf8(secret, 0, first) == 0 || first < 0x100;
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
