#include "codec/json_decode.hpp"

#include "codec/form.hpp"
#include "codec/thread_end.hpp"
#include "codec/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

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
  // Made at the thread's first decode and freed when it ends, through
  // thread_end: a thread_local parser would have its destructor registered
  // at that first decode, which ends the process when memory is exhausted.
  thread_local Parts* parts = nullptr;
  if (parts == nullptr) {
    auto made = std::make_unique<Parts>();
    if (!thread_end::arm(
            [](void* state) noexcept {
              delete static_cast<Parts*>(state);
              parts = nullptr;
            },
            made.get()))
      throw std::bad_alloc();
    parts = made.release();
  }
  return *parts;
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
  Parts& mine = *parts_;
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
// Compiled for these instructions alone, and called only where the
// processor has them.
#define VARDO_WIDE __attribute__((target("avx512f,avx512bw,avx512vbmi2,popcnt,bmi")))
// Bytes as hex digits' values (0..15), and which of them are hex digits.
VARDO_WIDE inline __m512i hex_values(__m512i bytes, __mmask64& is_hex) {
  const __m512i decimal = _mm512_sub_epi8(bytes, _mm512_set1_epi8('0'));
  const __m512i letter = _mm512_sub_epi8(_mm512_or_si512(bytes, _mm512_set1_epi8(0x20)), _mm512_set1_epi8('a'));
  const __mmask64 is_decimal = _mm512_cmplt_epu8_mask(decimal, _mm512_set1_epi8(10));
  is_hex = is_decimal | _mm512_cmplt_epu8_mask(letter, _mm512_set1_epi8(6));
  return _mm512_mask_blend_epi8(is_decimal, _mm512_add_epi8(letter, _mm512_set1_epi8(10)), decimal);
}

// Each byte's value shifted by `bits` within the byte (digits' values; what
// other bytes hold is cut off at the byte's border). The masked shifts: the
// plain ones start from an undefined register, which GCC 12 warns of where
// they are inlined.
template <int kBits>
VARDO_WIDE inline __m512i up(__m512i values) {
  return _mm512_and_si512(_mm512_maskz_slli_epi16(~__mmask32{0}, values, kBits),
                          _mm512_set1_epi8(static_cast<char>((0xF0 >> (4 - kBits)) & 0xFF)));
}
template <int kBits>
VARDO_WIDE inline __m512i down(__m512i values) {
  return _mm512_and_si512(_mm512_maskz_srli_epi16(~__mmask32{0}, values, kBits),
                          _mm512_set1_epi8(static_cast<char>(0x0F >> kBits)));
}

// The text from `p` on, to within 72 bytes of its end, once the first escape
// has been rewritten, 64 bytes at a time: every backslash in a block is taken
// as the start of an escape of a two- or three-byte character (U+0080..U+FFFF,
// no surrogate), whose UTF-8 bytes are put in place of its first bytes and
// the rest dropped; the block ends before an escape that runs past it. It
// stops at a backslash that starts anything else (a surrogate pair, an escape
// that stays), which the narrow way takes, or within 72 bytes of the end;
// always where a character or an escape begins. The output is never ahead of the input and has the padding
// behind it, so whole registers are stored.
VARDO_WIDE void wide_blocks(const char*& p, const char* end, char*& o) {
  const char* in = p;
  char* out = o;
  const __m512i continuation = _mm512_set1_epi8(static_cast<char>(0x80));
  while (end - in >= 72) {
    const __m512i text = _mm512_loadu_si512(in);
    const __mmask64 slashes = _mm512_cmpeq_epi8_mask(text, _mm512_set1_epi8('\\'));
    if (slashes == 0) {
      _mm512_storeu_si512(out, text);
      in += 64;
      out += 64;
      continue;
    }
    // Which backslashes start escapes of the kind taken here.
    __mmask64 hex2 = 0;
    __mmask64 hex3 = 0;
    __mmask64 hex4 = 0;
    __mmask64 hex5 = 0;
    const __m512i d2 = hex_values(_mm512_loadu_si512(in + 2), hex2);
    const __m512i d3 = hex_values(_mm512_loadu_si512(in + 3), hex3);
    const __m512i d4 = hex_values(_mm512_loadu_si512(in + 4), hex4);
    (void)hex_values(_mm512_loadu_si512(in + 5), hex5);
    const __mmask64 u1 = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(in + 1), _mm512_set1_epi8('u'));
    // At a start i: d2[i] is the first digit, d3[i] the second, d4[i] the third.
    const __mmask64 first_zero = _mm512_cmpeq_epi8_mask(d2, _mm512_setzero_si512());
    const __mmask64 second_high = _mm512_cmpge_epu8_mask(d3, _mm512_set1_epi8(8));
    const __mmask64 surrogate = _mm512_cmpeq_epi8_mask(d2, _mm512_set1_epi8(0xD)) & second_high;
    const __mmask64 three = (~first_zero | second_high) & ~surrogate;
    const __mmask64 two =
        first_zero & ~second_high &
        (_mm512_cmpge_epu8_mask(d3, _mm512_set1_epi8(1)) | _mm512_cmpge_epu8_mask(d4, _mm512_set1_epi8(8)));
    const __mmask64 escapes = slashes & u1 & hex2 & hex3 & hex4 & hex5 & (three | two);
    // The block ends at the first backslash that is not such a start, and
    // before a start whose escape runs past the block.
    const __mmask64 stops = (slashes & ~escapes) | (escapes & ~(~__mmask64{0} >> 5));
    const auto length = static_cast<unsigned>(_tzcnt_u64(stops));  // 64 when none
    if (length == 0) break;                                        // the narrow way takes what starts here
    const __mmask64 within = length >= 64 ? ~__mmask64{0} : (__mmask64{1} << length) - 1;
    const __mmask64 starts3 = escapes & three & within;
    const __mmask64 starts2 = escapes & two & within;
    // Three bytes: E0|d0 at the start, 80|d1<<2|d2>>2 after it, 80|(d2&3)<<4|d3
    // after that; seen from each place, those digits are at its +2 and +3.
    __m512i bytes = _mm512_mask_mov_epi8(text, starts3, _mm512_or_si512(d2, _mm512_set1_epi8(static_cast<char>(0xE0))));
    bytes = _mm512_mask_mov_epi8(bytes, starts3 << 1,
                                 _mm512_or_si512(continuation, _mm512_or_si512(up<2>(d2), down<2>(d3))));
    const __m512i last3 =
        _mm512_or_si512(continuation, _mm512_or_si512(up<4>(_mm512_and_si512(d2, _mm512_set1_epi8(3))), d3));
    bytes = _mm512_mask_mov_epi8(bytes, starts3 << 2, last3);
    __mmask64 dropped = (starts3 << 3) | (starts3 << 4) | (starts3 << 5);
    if (starts2 != 0) {
      // Two bytes: C0|d1<<2|d2>>2 at the start, 80|(d2&3)<<4|d3 after it.
      bytes = _mm512_mask_mov_epi8(
          bytes, starts2,
          _mm512_or_si512(_mm512_set1_epi8(static_cast<char>(0xC0)), _mm512_or_si512(up<2>(d3), down<2>(d4))));
      const __m512i last2 =
          _mm512_or_si512(continuation, _mm512_or_si512(up<4>(_mm512_and_si512(d3, _mm512_set1_epi8(3))), d4));
      bytes = _mm512_mask_mov_epi8(bytes, starts2 << 1, last2);
      dropped |= (starts2 << 2) | (starts2 << 3) | (starts2 << 4) | (starts2 << 5);
    }
    const __mmask64 kept = within & ~dropped;
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(kept, bytes));
    in += length;
    out += _mm_popcnt_u64(kept);
  }
  p = in;
  o = out;
}

bool wide_escapes_supported() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi");
  }();
  return supported;
}
#undef VARDO_WIDE
#endif

// The rewrite; from the first escape rewritten on, 64 bytes at a time when
// `wide`.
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
      if (wide) wide_blocks(p, end, o);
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

bool escapes_rewritten_wide() {
#if VARDO_WIDE_ESCAPES
  return wide_escapes_supported();
#else
  return false;
#endif
}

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

}  // namespace vardo::json_detail
