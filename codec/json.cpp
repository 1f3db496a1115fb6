#include "codec/json.hpp"

#include "codec/json_decode.hpp"
#include "codec/json_exact.hpp"
#include "codec/json_form.hpp"
#include "codec/json_text.hpp"
#include "codec/thread_end.hpp"
#include "codec/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <vector>

namespace vardo {
namespace {

// Python's str.isspace(), which is what str.strip() and int() skip.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// First code point of every run of ten decimal digits (Unicode 14.0, the
// database of the host's Python): int() accepts any of them.
constexpr std::array<char32_t, 66> kDigitZeros = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,
    0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,
    0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,
    0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0,
    0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60,
    0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0};

// Value of a decimal digit in any script, or -1.
int decimal_value(char32_t c) {
  const auto* it = std::upper_bound(kDigitZeros.begin(), kDigitZeros.end(), c);
  if (it == kDigitZeros.begin()) return -1;
  const char32_t zero = *std::prev(it);
  return c - zero < 10 ? static_cast<int>(c - zero) : -1;
}

// Bounds of `text` once Unicode white space is gone from both ends. Bytes
// that are not UTF-8 stop the scan, so they stay.
std::string_view strip_view(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  char32_t cp = 0;
  while (begin < end) {
    const std::size_t n = decode_utf8(text, begin, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    begin += n;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0u) == 0x80u) {
      --start;
    }
    const std::size_t n = decode_utf8(text.substr(0, end), start, cp);
    if (n != end - start || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

void append_hex(std::string& out, std::uint32_t value, int width) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) {
    out += kHex[(value >> shift) & 0xFu];
  }
}

// Characters that Python's repr() writes as escapes although they are not
// ASCII: controls, separators, format characters, private use and the
// non-characters. Python decides with its full Unicode database; this covers
// the ones that turn up in practice, other unassigned code points are written
// as they are.
bool repr_escapes(char32_t c) {
  return (c >= 0x80 && c <= 0xA0) || c == 0xAD || (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD ||
         c == 0x70F || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
         (c >= 0x205F && c <= 0x206F) || c == 0x3000 || (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFDD0 && c <= 0xFDEF) ||
         c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c & 0xFFFEu) == 0xFFFEu || c == 0xE0001 ||
         (c >= 0xE0020 && c <= 0xE007F) || c >= 0xF0000;
}

// repr() of a str: single quotes unless the text holds ' and no ".
void append_repr_string(std::string& out, std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  out += quote;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = decode_utf8(s, i, cp);
    if (n == 0) {
      // Not text Python could hold; show the byte rather than fail.
      cp = static_cast<unsigned char>(s[i]);
      n = 1;
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F || (cp < 0x100 && repr_escapes(cp))) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (repr_escapes(cp)) {
      out += cp < 0x10000 ? "\\u" : "\\U";
      append_hex(out, cp, cp < 0x10000 ? 4 : 8);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += quote;
}

// Python's repr() has the structure of the file form and spells null, the
// booleans, floats and texts its own way.
struct ReprForm {
  static constexpr std::string_view kNull = "None";
  static constexpr std::string_view kTrue = "True";
  static constexpr std::string_view kFalse = "False";
  static constexpr const char* kNoForm = "python_str: value has no Python form";
  static void real(std::string& out, double v) { json_detail::append_python_float(out, v); }
  static void text(std::string& out, std::string_view s) { append_repr_string(out, s); }
};

template <class Style>
void write_value(json_detail::ValueWriter<Style>& w, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: w.null(); return;
    case Json::value_t::boolean: w.boolean(v.get<bool>()); return;
    case Json::value_t::number_integer: w.integer(v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: w.integer(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: w.real(v.get<double>()); return;
    case Json::value_t::string: w.string(v.get_ref<const Json::string_t&>()); return;
    case Json::value_t::array:
      w.begin_array();
      for (const Json& item : v.get_ref<const Json::array_t&>()) write_value(w, item);
      w.end_array();
      return;
    case Json::value_t::object:
      w.begin_object();
      for (const auto& [key, item] : v.get_ref<const Json::object_t&>()) {
        w.key(key);
        write_value(w, item);
      }
      w.end_object();
      return;
    case Json::value_t::binary:
      if (is_big_integer(v)) {
        w.digits(big_integer_digits(v));
        return;
      }
      break;
    case Json::value_t::discarded: break;
  }
  throw std::invalid_argument(Style::kNoForm);
}

void write_file_form(std::string& out, const Json& value) {
  json_detail::FormWriter writer(out);
  write_value(writer, value);
}

}  // namespace

// Differences from Python's json.loads, all on input the cloud and the module
// never produce: NaN, Infinity, numbers beyond the double range and escaped
// lone surrogates are refused (Python accepts them).
Json loads(std::string_view text, std::size_t capacity) {
  json_detail::JsonBuilder builder;
  return json_detail::decode_with(text, capacity, builder, [](Json&& value) { return std::move(value); });
}

std::string dumps(const Json& value) {
  // Written into a buffer the thread keeps, so that a document of megabytes
  // is not copied over and over as its text grows; the result is one copy.
  // A thread that cannot keep one writes into the result itself.
  struct DumpsScratch;
  auto* const kept_scratch = thread_end::kept<std::string, DumpsScratch>();
  if (kept_scratch == nullptr) {
    std::string out;
    write_file_form(out, value);
    return out;
  }
  std::string& scratch = *kept_scratch;
  constexpr std::size_t kKept = 8u << 20;
  scratch.clear();
  try {
    write_file_form(scratch, value);
  } catch (...) {
    if (scratch.capacity() > kKept) std::string().swap(scratch);
    throw;
  }
  std::string out(scratch);
  if (scratch.capacity() > kKept) std::string().swap(scratch);
  return out;
}

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;  // NaN is true
    // nlohmann's empty() is false for every text, so the length decides.
    case Json::value_t::string: return !value.get_ref<const Json::string_t&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary: return is_big_integer(value) || !value.empty();  // a big integer is never 0
    case Json::value_t::discarded: return false;
  }
  return false;
}

namespace json_detail {
bool truth_of_form(std::string_view form) {
  // Every empty value is written in at most five bytes ("false", "-0.0"): a
  // longer form is a value that is not empty.
  return form.size() > 5 || truthy(loads_exact(form));
}
}  // namespace json_detail

bool equals_true(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() == 1;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() == 1;
    case Json::value_t::number_float: return value.get<double>() == 1.0;
    default: return false;  // a big integer is never 1
  }
}

std::string python_str(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  std::string out;
  json_detail::ValueWriter<ReprForm> writer(out);
  write_value(writer, value);
  return out;
}

std::string strip_unicode_space(std::string_view text) { return std::string(strip_view(text)); }

std::string_view strip_unicode_space_view(std::string_view text) { return strip_view(text); }

std::optional<Json> parse_integer(std::string_view text) {
  const std::string_view s = strip_view(text);
  std::size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    ++i;
  }
  std::string digits;
  bool after_digit = false;  // an underscore needs a digit on both sides
  while (i < s.size()) {
    if (s[i] == '_') {
      if (!after_digit) return std::nullopt;
      after_digit = false;
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = decode_utf8(s, i, cp);
    const int digit = n == 0 ? -1 : decimal_value(cp);
    if (digit < 0) return std::nullopt;
    if (digit != 0 || !digits.empty()) digits += static_cast<char>('0' + digit);  // no leading zeros
    after_digit = true;
    i += n;
  }
  if (!after_digit) return std::nullopt;
  if (digits.empty()) return Json(std::int64_t{0});  // also "-0"
  if (negative) digits.insert(digits.begin(), '-');
  std::int64_t small = 0;
  const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), small);
  if (err == std::errc() && end == digits.data() + digits.size()) return Json(small);
  return json_detail::integer_from_digits(digits);
}

namespace {
// The tag of a big integer among nlohmann's binary values, which nothing else
// in the module makes.
constexpr std::uint64_t kBigIntegerTag = 0x6269676e;  // "bign"
}  // namespace

Json big_integer(std::string_view digits) {
  return Json::binary(Json::binary_t::container_type(digits.begin(), digits.end()), kBigIntegerTag);
}

bool is_big_integer(const Json& value) {
  if (!value.is_binary()) return false;
  const auto& bytes = value.get_binary();
  return bytes.has_subtype() && bytes.subtype() == kBigIntegerTag;
}

std::string_view big_integer_digits(const Json& value) {
  if (!is_big_integer(value)) return {};
  const auto& bytes = value.get_binary();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool is_integer(const Json& value) {
  return value.is_number_integer() || value.is_number_unsigned() || is_big_integer(value);
}

int integer_sign(const Json& integer) {
  if (integer.is_number_unsigned()) return integer.get<std::uint64_t>() == 0 ? 0 : 1;
  if (integer.is_number_integer()) {
    const auto v = integer.get<std::int64_t>();
    return (v > 0) - (v < 0);
  }
  const std::string_view digits = big_integer_digits(integer);
  if (digits.empty()) throw std::invalid_argument("integer_sign: not an integer");
  return digits.front() == '-' ? -1 : 1;
}

std::optional<std::int64_t> to_int64(const Json& integer) {
  if (integer.is_number_unsigned()) {
    const auto v = integer.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (integer.is_number_integer()) return integer.get<std::int64_t>();
  return std::nullopt;
}

std::string integer_text(const Json& integer) {
  if (integer.is_number_unsigned()) return std::to_string(integer.get<std::uint64_t>());
  if (integer.is_number_integer()) return std::to_string(integer.get<std::int64_t>());
  if (is_big_integer(integer)) return std::string(big_integer_digits(integer));
  throw std::invalid_argument("integer_text: not an integer");
}

bool equals_integer(const Json& number, const Json& integer) {
  if (!is_integer(integer)) return false;
  if (is_integer(number)) return integer_text(number) == integer_text(integer);
  if (!number.is_number_float()) return false;
  const double v = number.get<double>();
  if (!std::isfinite(v) || std::trunc(v) != v) return false;
  // A whole double's exact decimal form, to compare without rounding.
  std::array<char, 400> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, 0);
  std::string_view exact(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  if (exact == "-0") exact = "0";
  return exact == integer_text(integer);
}

#if VARDO_HAVE_SIMDJSON
bool is_utf8(std::string_view bytes) { return simdjson::validate_utf8(bytes.data(), bytes.size()); }
#else
bool is_utf8(std::string_view bytes) {
  char32_t cp = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = decode_utf8(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}
#endif

}  // namespace vardo
