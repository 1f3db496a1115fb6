#include "codec/json_decode.hpp"

#include "codec/form.hpp"
#include "codec/utf8.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VARDO_WIDE_ESCAPES 1
#else
#define VARDO_WIDE_ESCAPES 0
#endif

namespace vardo::json_detail {

#if VARDO_HAVE_SIMDJSON
static_assert(kJsonPadding >= simdjson::SIMDJSON_PADDING);

namespace {

// The fast parser refuses documents nested deeper than this, a little short
// of the module's own limit, so that the exact decoder settles the border.
constexpr std::size_t kFastParserDepth = kMaxJsonDepth - 10;

// A thread keeps its parser's buffers for documents up to this size (a store
// catalogue is about 2 MB); after a larger one they are given back.
constexpr std::size_t kKeptCapacity = 8u << 20;

}  // namespace

struct ParserLease::Parts {
  simdjson::dom::parser parser;
  std::string plain;  // the text with its escapes written as UTF-8
  bool busy = false;
};

ParserLease::Parts& ParserLease::thread_parts() {
  thread_local Parts parts;
  return parts;
}

namespace {

void limit_depth(simdjson::dom::parser& parser) {
  if (parser.max_depth() == kFastParserDepth) return;
  // Without the buffers the parser fails, and the exact decoder takes over.
  const auto failed = parser.allocate(std::max<std::size_t>(parser.capacity(), 4096), kFastParserDepth);
  (void)failed;
}

}  // namespace

ParserLease::ParserLease() {
  Parts& mine = thread_parts();
  shared_ = !mine.busy;
  if (shared_) {
    mine.busy = true;
    parts_ = &mine;
  } else {
    parts_ = new Parts;
  }
  limit_depth(parts_->parser);
}

ParserLease::~ParserLease() {
  if (!shared_) {
    delete parts_;
    return;
  }
  Parts& mine = thread_parts();
  if (mine.parser.capacity() > kKeptCapacity) mine.parser = simdjson::dom::parser{};
  if (mine.plain.capacity() > kKeptCapacity) std::string().swap(mine.plain);
  mine.busy = false;
}

simdjson::error_code ParserLease::parse(std::string_view text, std::size_t capacity, simdjson::dom::element& root) {
  const std::size_t plain = utf8_for_escapes(text, parts_->plain);
  if (plain != std::string_view::npos) return parts_->parser.parse(parts_->plain.data(), plain, false).get(root);
  const bool padded = capacity >= text.size() + simdjson::SIMDJSON_PADDING;
  return parts_->parser.parse(text.data(), text.size(), !padded).get(root);
}
#endif

namespace {

// The value of two hexadecimal digits taken as one 16-bit unit (the first in
// the low byte), or -1: half the lookups of digit by digit, on the millions of
// digits of a catalogue's escapes. Made at first use (too many steps for a
// compiler to make it as a constant).
using HexPairs = std::array<std::int16_t, 65536>;
const HexPairs& hex_pairs() {
  static const HexPairs values = [] {
    HexPairs made{};
    for (unsigned unit = 0; unit < made.size(); ++unit) {
      const int first = kHexValues[unit & 0xFFu];
      const int second = kHexValues[unit >> 8];
      made[unit] = static_cast<std::int16_t>(first < 0 || second < 0 ? -1 : first * 16 + second);
    }
    return made;
  }();
  return values;
}

[[gnu::always_inline]] inline int hex_pair_at(const HexPairs& pairs, const char* at) {
  const auto unit = static_cast<unsigned>(static_cast<unsigned char>(at[0])) |
                    static_cast<unsigned>(static_cast<unsigned char>(at[1])) << 8;
  return pairs[unit];
}

// The value of the four hexadecimal digits at `at`, or a value above 0xFFFF
// when they are not four such digits.
[[gnu::always_inline]] inline std::uint32_t hex4_at(const HexPairs& pairs, const char* at) {
  const int high = hex_pair_at(pairs, at);
  const int low = hex_pair_at(pairs, at + 2);
  if ((high | low) < 0) return 0xFFFFFFFF;
  return static_cast<std::uint32_t>((high << 8) | low);
}

// The length of the escape at `p` when it is one that utf8_for_escapes
// rewrites (its character in `cp`), else 0.
[[gnu::always_inline]] inline std::size_t rewritable_escape(const HexPairs& pairs, const char* p, const char* end,
                                                            char32_t& cp) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return 0;
  const std::uint32_t first = hex4_at(pairs, p + 2);
  if (first < 0x80 || first > 0xFFFF || is_low_surrogate(first)) return 0;
  if (!is_high_surrogate(first)) {
    cp = first;
    return 6;
  }
  if (end - p < 12 || p[6] != '\\' || p[7] != 'u') return 0;
  const std::uint32_t low = hex4_at(pairs, p + 8);
  if (!is_low_surrogate(low)) return 0;
  cp = from_surrogates(first, low);
  return 12;
}

#if VARDO_WIDE_ESCAPES
// The masked forms of these intrinsics: the plain ones start from an
// undefined register, which GCC 12 warns of where they are inlined.
#define VARDO_WIDE __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt,bmi")))
VARDO_WIDE inline __m512i permute_bytes(__m512i index, __m512i bytes) {
  return _mm512_maskz_permutexvar_epi8(~__mmask64{0}, index, bytes);
}
VARDO_WIDE inline __m512i shift_right(__m512i lanes, unsigned bits) {
  return _mm512_maskz_srli_epi32(0xFFFF, lanes, bits);
}
VARDO_WIDE inline __m512i shift_left(__m512i lanes, unsigned bits) {
  return _mm512_maskz_slli_epi32(0xFFFF, lanes, bits);
}

// Runs of escapes of characters in U+0080..U+FFFF (no surrogate) ten at a
// time, from the 64 bytes at `p` on: their UTF-8 bytes are written at `o`,
// and both move past what was taken. Stops before the first escape it does
// not take, or when fewer than 64 bytes are left. A run of escapes is the
// file form of a word beyond ASCII; one at a time, they cost as much as the
// fast parse itself. The output is never ahead of the input and has the
// padding behind it, so whole registers are stored.
VARDO_WIDE inline void wide_escapes(const char*& p, const char* end, char*& o) {
  // Byte indexes: the four digits of escape k in 32-bit lane k, and its
  // backslash and 'u' in the low half of lane k (lanes 10..15 repeat lane 9,
  // and are never taken); the three bytes of each lane, packed.
  alignas(64) static constexpr auto kDigits = [] {
    std::array<std::uint8_t, 64> at{};
    for (std::size_t k = 0; k < 16; ++k)
      for (std::size_t j = 0; j < 4; ++j)
        at[4 * k + j] = static_cast<std::uint8_t>(6 * std::min<std::size_t>(k, 9) + 2 + j);
    return at;
  }();
  alignas(64) static constexpr auto kIntroducers = [] {
    std::array<std::uint8_t, 64> at{};
    for (std::size_t k = 0; k < 16; ++k)
      for (std::size_t j = 0; j < 4; ++j)
        at[4 * k + j] = static_cast<std::uint8_t>(6 * std::min<std::size_t>(k, 9) + j % 2);
    return at;
  }();
  alignas(64) static constexpr auto kPacked = [] {
    std::array<std::uint8_t, 64> at{};
    for (std::size_t i = 0; i < 64; ++i)
      at[i] = static_cast<std::uint8_t>(std::min<std::size_t>(i / 3 * 4 + i % 3, 63));
    return at;
  }();
  const __m512i digit_index = _mm512_load_si512(kDigits.data());
  const __m512i introducer_index = _mm512_load_si512(kIntroducers.data());
  const __m512i six = _mm512_set1_epi32(0x3F);
  const __m512i continuation = _mm512_set1_epi32(0x80);
  while (end - p >= 64) {
    const __m512i text = _mm512_loadu_si512(p);
    const __m512i digits = permute_bytes(digit_index, text);
    const __m512i introducers = permute_bytes(introducer_index, text);

    // Digits to their values: '0'..'9', then 'a'..'f' in either case.
    const __m512i decimal = _mm512_sub_epi8(digits, _mm512_set1_epi8('0'));
    const __m512i letter = _mm512_sub_epi8(_mm512_or_si512(digits, _mm512_set1_epi8(0x20)), _mm512_set1_epi8('a'));
    const __mmask64 is_decimal = _mm512_cmplt_epu8_mask(decimal, _mm512_set1_epi8(10));
    const __mmask64 is_letter = _mm512_cmplt_epu8_mask(letter, _mm512_set1_epi8(6));
    const __m512i values = _mm512_mask_blend_epi8(is_decimal, _mm512_add_epi8(letter, _mm512_set1_epi8(10)), decimal);
    // Lanes whose four bytes are all digits, after a backslash and 'u'.
    const __mmask16 hex = _mm512_cmpeq_epi32_mask(_mm512_movm_epi8(is_decimal | is_letter), _mm512_set1_epi32(-1));
    const __mmask16 introduced = _mm512_cmpeq_epi32_mask(_mm512_and_si512(introducers, _mm512_set1_epi32(0xFFFF)),
                                                         _mm512_set1_epi32(('u' << 8) | '\\'));
    // Two digits to a byte's value, two of those to the code unit.
    const __m512i units =
        _mm512_madd_epi16(_mm512_maddubs_epi16(values, _mm512_set1_epi16(0x0110)), _mm512_set1_epi32(0x00010100));
    const __mmask16 beyond_two = _mm512_cmpge_epu32_mask(units, _mm512_set1_epi32(0x800));
    const __mmask16 two_bytes = _mm512_cmpge_epu32_mask(units, continuation) & ~beyond_two;
    const __mmask16 surrogate =
        _mm512_cmpeq_epi32_mask(_mm512_and_si512(units, _mm512_set1_epi32(0xF800)), _mm512_set1_epi32(0xD800));
    const auto three_lanes = static_cast<unsigned>(hex & introduced & beyond_two & ~surrogate);

    // Each lane's UTF-8 bytes from its low byte up: three bytes.
    const __m512i last = _mm512_or_si512(_mm512_and_si512(units, six), continuation);
    const __m512i middle = _mm512_or_si512(_mm512_and_si512(shift_right(units, 6), six), continuation);
    const __m512i three = _mm512_or_si512(
        _mm512_or_si512(_mm512_or_si512(shift_right(units, 12), _mm512_set1_epi32(0xE0)), shift_left(middle, 8)),
        shift_left(last, 16));
    const __m512i packed = permute_bytes(_mm512_load_si512(kPacked.data()), three);
    if ((three_lanes & 0x3FFu) == 0x3FFu) {
      // The usual case, ten characters of three bytes: the next window's place
      // does not wait on this one's result.
      _mm512_storeu_si512(o, packed);
      p += 60;
      o += 30;
      continue;
    }
    const auto taken_lanes = (three_lanes | static_cast<unsigned>(hex & introduced & two_bytes)) & 0x3FFu;
    const auto count = static_cast<unsigned>(std::countr_one(taken_lanes));
    if (count == 0) return;
    const unsigned taken = (1u << count) - 1;
    if ((three_lanes & taken) == taken) {
      // The end of a run of three-byte characters.
      _mm512_storeu_si512(o, packed);
      p += 6 * count;
      o += 3 * count;
      return;
    }
    // Some of two bytes (U+0080..U+07FF): the bytes each lane keeps, packed.
    const __m512i two =
        _mm512_or_si512(_mm512_or_si512(shift_right(units, 6), _mm512_set1_epi32(0xC0)), shift_left(last, 8));
    const __m512i bytes = _mm512_mask_blend_epi32(two_bytes, three, two);
    const __m512i kept_bytes = _mm512_maskz_mov_epi32(
        static_cast<__mmask16>((1u << count) - 1),
        _mm512_mask_blend_epi32(two_bytes, _mm512_set1_epi32(0x00FFFFFF), _mm512_set1_epi32(0xFFFF)));
    const __mmask64 kept = _mm512_movepi8_mask(kept_bytes);
    _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(kept, bytes));
    p += 6 * count;
    o += _mm_popcnt_u64(kept);
    if (count < 10) return;
  }
}

// The text from `p` on, to within 64 bytes of its end, once the first
// escape has been rewritten: the bytes between escapes are found and copied
// 64 at a time, runs of escapes taken by wide_escapes, and the odd escape
// (a surrogate pair, one that stays) the narrow way. `p` stops where a
// character or an escape begins.
VARDO_WIDE void wide_text(const HexPairs& pairs, const char*& p, const char* end, char*& o) {
  // Worked on in locals: the bytes stored could be the caller's pointers, as
  // far as the compiler knows, which would then be read back at every step.
  const char* in = p;
  char* out = o;
  const __m512i backslash = _mm512_set1_epi8('\\');
  while (end - in >= 64) {
    const __m512i bytes = _mm512_loadu_si512(in);
    _mm512_storeu_si512(out, bytes);
    const __mmask64 slashes = _mm512_cmpeq_epi8_mask(bytes, backslash);
    if (slashes == 0) {
      in += 64;
      out += 64;
      continue;
    }
    const auto before = static_cast<std::size_t>(_tzcnt_u64(slashes));
    in += before;
    out += before;
    if (end - in < 64) break;
    const char* const at = in;
    wide_escapes(in, end, out);
    if (in != at) continue;
    char32_t cp = 0;
    if (const std::size_t length = rewritable_escape(pairs, in, end, cp); length != 0) {
      out = write_utf8(out, cp);
      in += length;
    } else {
      // Left as it is, with the character after the backslash.
      out[0] = in[0];
      out[1] = in[1];
      in += 2;
      out += 2;
    }
  }
  p = in;
  o = out;
}

bool wide_escapes_supported() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
           __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi");
  }();
  return supported;
}
#undef VARDO_WIDE
#endif

// The rewrite, taking runs of escapes many at a time when `wide`.
std::size_t rewrite_escapes(std::string_view text, std::string& out, bool wide) {
  const HexPairs& pairs = hex_pairs();
  const char* p = text.data();
  const char* const end = p + text.size();
  char* o = nullptr;       // set at the first escape that is rewritten
  const char* copied = p;  // the text before this is in `out` already
  while (const auto* slash = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)))) {
    p = slash;
    char32_t cp = 0;
    std::size_t length = rewritable_escape(pairs, p, end, cp);
    if (length == 0) {
      // Left as it is, with the character after the backslash.
      p += std::min<std::ptrdiff_t>(2, end - p);
      continue;
    }
    if (o == nullptr) {
      // The first rewrite: the result is never longer than the text.
      if (out.size() < text.size() + kJsonPadding) {
        out.clear();
        out.resize(text.size() + kJsonPadding);
      }
      o = out.data();
    }
    o = std::copy(copied, p, o);
    // A run of escapes: the file form's spelling of a word beyond ASCII.
    do {
      o = write_utf8(o, cp);
      p += length;
#if VARDO_WIDE_ESCAPES
      if (wide) wide_text(pairs, p, end, o);
#else
      (void)wide;
#endif
    } while ((length = rewritable_escape(pairs, p, end, cp)) != 0);
    copied = p;
  }
  if (o == nullptr) return std::string_view::npos;
  o = std::copy(copied, end, o);
  return static_cast<std::size_t>(o - out.data());
}

}  // namespace

std::size_t utf8_for_escapes(std::string_view text, std::string& out) {
#if VARDO_WIDE_ESCAPES
  return rewrite_escapes(text, out, wide_escapes_supported());
#else
  return rewrite_escapes(text, out, false);
#endif
}

std::size_t utf8_for_escapes_one_at_a_time(std::string_view text, std::string& out) {
  return rewrite_escapes(text, out, false);
}

std::string decode_error_message(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const auto line = std::count(before.begin(), before.end(), '\n') + 1;
  const std::size_t last_nl = before.rfind('\n');
  const std::size_t column = last_nl == std::string_view::npos ? offset + 1 : offset - last_nl;
  std::string message = "invalid JSON at line " + std::to_string(line) + ", column " + std::to_string(column) +
                        " (char " + std::to_string(offset) + ")";
  // Python's decoder refuses a leading byte order mark; say so, it is the
  // one cause an operator cannot see in an editor.
  if (offset == 0 && text.starts_with("\xEF\xBB\xBF")) message += ": byte order mark";
  return message;
}

void dedupe_members(Json::object_t& object) {
  auto& members = static_cast<Json::object_t::Container&>(object);
  const std::size_t n = members.size();
  if (n < 2) return;
  bool repeated = false;
  if (n <= 16) {
    // A key's length and end bytes picked out of 64: distinct picks mean
    // distinct keys, which is the usual case, settled without comparing texts.
    std::uint64_t picked = 0;
    bool alike = false;
    for (const auto& member : members) {
      const std::string& key = member.first;
      const unsigned ends =
          key.empty() ? 0u : static_cast<unsigned char>(key.front()) * 3u + static_cast<unsigned char>(key.back()) * 5u;
      const std::uint64_t bit = std::uint64_t{1} << ((key.size() * 7u + ends) & 63u);
      alike = alike || (picked & bit) != 0;
      picked |= bit;
    }
    if (!alike) return;
    for (std::size_t i = 1; i < n && !repeated; ++i)
      for (std::size_t j = 0; j < i && !repeated; ++j) repeated = members[i].first == members[j].first;
  } else {
    std::unordered_set<std::string_view> seen;
    seen.reserve(n);
    for (const auto& member : members)
      if (!seen.insert(member.first).second) {
        repeated = true;
        break;
      }
  }
  if (!repeated) return;
  // First place, last value.
  Json::object_t::Container kept;
  kept.reserve(n);
  std::unordered_map<std::string_view, std::size_t> place;
  for (auto& member : members) {
    auto [at, fresh] = place.try_emplace(member.first, kept.size());
    if (fresh) {
      kept.emplace_back(member.first, std::move(member.second));
    } else {
      kept[at->second].second = std::move(member.second);
    }
  }
  place.clear();
  members = std::move(kept);
}

}  // namespace vardo::json_detail
