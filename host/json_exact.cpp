// The exact decoder: a plain recursive-descent reading of JSON text. It is the
// reference for what the module accepts, it keeps integers of every size, and
// it names the place of an error. The fast path (json_decode.hpp) hands it
// every text it cannot take itself.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "host/json_decode.hpp"
#include "host/utf8.hpp"

namespace vardo::json_detail {
namespace {

// One cursor moves forward over the text without backtracking. Each parse_ method starts at its
// value's first character, white space already skipped, and leaves at_ just past its last one;
// every error throws, so callers need no failure checks.
class ExactParser {
 public:
  explicit ExactParser(std::string_view text) : text_(text) {}

  Json document() {
    skip_space();
    Json value = parse_value(0);
    skip_space();
    // Only one value is allowed: in "1 2" the cursor stops at offset 2 and the text is refused
    // there.
    if (at_ < text_.size()) fail(at_);
    return value;
  }

 private:
  [[noreturn]] void fail(std::size_t offset) const { throw JsonDecodeError(decode_error_message(text_, offset)); }

  void skip_space() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++at_;
    }
  }

  bool eat(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  void expect_word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) {
      // The first character that differs is the place of the error.
      std::size_t i = 0;
      while (at_ + i < text_.size() && i < word.size() && text_[at_ + i] == word[i]) ++i;
      fail(at_ + i);
    }
    at_ += word.size();
  }

  Json parse_value(int depth) {
    if (at_ >= text_.size()) fail(at_);
    switch (text_[at_]) {
      case '{': return parse_object(depth + 1);
      case '[': return parse_array(depth + 1);
      case '"': return Json(parse_string());
      case 't': expect_word("true"); return Json(true);
      case 'f': expect_word("false"); return Json(false);
      case 'n': expect_word("null"); return Json(nullptr);
      // Whatever starts no other value lands here too, so the ']' of "[1,]" is refused by
      // parse_number as the place where a digit was due.
      default: return parse_number();
    }
  }

  // Called before a container's contents are read, which bounds the recursion. The outermost
  // container has depth 1, so exactly kMaxJsonDepth levels are accepted.
  void check_depth(int depth) const {
    if (depth > kMaxJsonDepth) throw JsonDecodeError("invalid JSON: nested too deeply");
  }

  Json parse_object(int depth) {
    check_depth(depth);
    ++at_;  // {
    Json object(Json::value_t::object);
    auto& members = object.get_ref<Json::object_t&>();
    skip_space();
    if (eat('}')) return object;
    for (;;) {
      skip_space();
      // After a comma this demands another key, so the '}' in {"a":1,} is refused at offset 7.
      if (at_ >= text_.size() || text_[at_] != '"') fail(at_);
      std::string key = parse_string();
      skip_space();
      if (!eat(':')) fail(at_);
      skip_space();
      Json value = parse_value(depth);
      // Appends through the vector beneath the ordered map, because the map's own emplace searches
      // the earlier keys each time and would make large objects quadratic. Repeated keys therefore
      // get in here, and dedupe_members has to run before the object is returned.
      members.Json::object_t::Container::emplace_back(std::move(key), std::move(value));
      skip_space();
      if (eat(',')) continue;
      if (eat('}')) {
        dedupe_members(members);
        return object;
      }
      fail(at_);
    }
  }

  Json parse_array(int depth) {
    check_depth(depth);
    ++at_;  // [
    Json array(Json::value_t::array);
    auto& items = array.get_ref<Json::array_t&>();
    skip_space();
    if (eat(']')) return array;
    for (;;) {
      skip_space();
      items.push_back(parse_value(depth));
      skip_space();
      if (eat(',')) continue;
      if (eat(']')) return array;
      fail(at_);
    }
  }

  // Reads four digits without moving the cursor; the caller advances it. `at` must not exceed the
  // text's size, or the unsigned subtraction would wrap. "00e9" gives 14 * 16 + 9 = 233.
  unsigned hex4(std::size_t at) const {
    if (text_.size() - at < 4) fail(text_.size());
    unsigned value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text_[at + i];
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        fail(at + i);
      }
      value = value * 16 + digit;
    }
    return value;
  }

  std::string parse_string() {
    const std::size_t open = at_;
    ++at_;  // "
    std::string out;
    for (;;) {
      // Copy the plain run in one piece.
      std::size_t run = at_;
      while (run < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[run]);
        // Non-ASCII bytes end the run as well, so that each sequence is checked by decode_utf8
        // before its bytes are copied unchanged.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(text_, at_, run - at_);
      at_ = run;
      if (at_ >= text_.size()) fail(open);  // never closed
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return out;
      }
      if (c < 0x20) fail(at_);
      if (c >= 0x80) {
        char32_t cp = 0;
        const std::size_t n = decode_utf8(text_, at_, cp);
        if (n == 0) fail(at_);
        out.append(text_, at_, n);
        at_ += n;
        continue;
      }
      // A backslash escape.
      const std::size_t escape = at_;
      if (++at_ >= text_.size()) fail(escape);
      const char e = text_[at_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t cp = hex4(at_);
          at_ += 4;
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail(escape);  // a lone low surrogate
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // Text holds code points, never half of one: the pair or nothing.
            if (text_.substr(at_, 2) != "\\u") fail(escape);
            const char32_t low = hex4(at_ + 2);
            if (low < 0xDC00 || low > 0xDFFF) fail(escape);
            at_ += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: fail(escape);
      }
    }
  }

  // Walks the JSON grammar by hand before converting, since from_chars alone would also take forms
  // JSON forbids, such as "01", "1." or "inf".
  Json parse_number() {
    const std::size_t start = at_;
    eat('-');
    // After a leading zero no further digit is consumed: "01" yields 0 and the caller refuses the
    // 1 left over.
    if (eat('0')) {
      // No leading zeros.
    } else if (at_ < text_.size() && text_[at_] >= '1' && text_[at_] <= '9') {
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    } else {
      fail(at_);
    }
    bool integral = true;
    if (eat('.')) {
      integral = false;
      const std::size_t frac = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      if (at_ == frac) fail(at_);
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      integral = false;
      ++at_;
      if (!eat('+')) eat('-');
      const std::size_t exp = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      if (at_ == exp) fail(at_);
    }
    const std::string_view token = text_.substr(start, at_ - start);
    // The spelling decides the kind, not the value: "100" stays an integer while "1e2" becomes the
    // double 100.
    if (integral) return integer_from_digits(token);
    double value = 0;
    const auto [end, err] = std::from_chars(token.data(), token.data() + token.size(), value);
    // from_chars reports too large and too small alike and leaves value untouched, so the token's
    // text has to tell them apart.
    if (err == std::errc::result_out_of_range) {
      // Underflow reads as zero (of the token's sign), as every JSON reader
      // does; overflow has no finite value and is refused.
      if (!is_underflow(token)) throw JsonDecodeError("invalid JSON: number out of range");
      return Json(token.front() == '-' ? -0.0 : 0.0);
    }
    if (err != std::errc() || end != token.data() + token.size() || !std::isfinite(value))
      throw JsonDecodeError("invalid JSON: number out of range");
    return Json(value);
  }

  // Whether an out-of-range decimal is tiny rather than huge: the decimal
  // exponent of its first significant digit is negative.
  static bool is_underflow(std::string_view token) {
    if (token.front() == '-') token.remove_prefix(1);
    const std::size_t e = token.find_first_of("eE");
    const std::string_view mantissa = token.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
      std::string_view exp = token.substr(e + 1);
      const bool negative = !exp.empty() && exp.front() == '-';
      if (!exp.empty() && (exp.front() == '-' || exp.front() == '+')) exp.remove_prefix(1);
      for (const char c : exp) {
        // The cap keeps a long run of exponent digits from overflowing: even 2^40 * 10 + 9 fits a
        // long long.
        exponent = std::min<long long>(exponent * 10 + (c - '0'), 1LL << 40);
      }
      if (negative) exponent = -exponent;
    }
    const std::size_t point = mantissa.find('.');
    const std::size_t whole = point == std::string_view::npos ? mantissa.size() : point;
    // With a nonzero whole part, each digit beyond the first raises the exponent by one:
    // "123e-400" gives -400 + 3 - 1 = -398, so it is tiny.
    if (!(whole == 1 && mantissa.front() == '0')) return exponent + static_cast<long long>(whole) - 1 < 0;
    // Without a point, point + 1 wraps round to 0 and the search covers the mantissa "0", finding
    // nothing.
    const std::size_t first = mantissa.find_first_not_of('0', point + 1);
    if (first == std::string_view::npos) return true;  // zero itself never overflows
    // Counts the places after the point: in "0.00123e-400" the 1 is the third, giving -400 - 3 =
    // -403.
    return exponent - static_cast<long long>(first - point) < 0;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

Json integer_from_digits(std::string_view token) {
  // JSON integers: the fitting ones as the usual kinds (non-negative values
  // unsigned, as the rest of the module has always held them), the others
  // exactly as their digits.
  if (token.front() == '-') {
    std::int64_t value = 0;
    const auto [end, err] = std::from_chars(token.data(), token.data() + token.size(), value);
    // The whole token must be consumed, not just a prefix. "-0" succeeds here as the integer 0 and
    // so loses its sign, unlike "-0.0".
    if (err == std::errc() && end == token.data() + token.size()) return Json(value);
  } else {
    std::uint64_t value = 0;
    const auto [end, err] = std::from_chars(token.data(), token.data() + token.size(), value);
    // 18446744073709551615 is the largest value kept here; one more is out of range and falls
    // through to big_integer.
    if (err == std::errc() && end == token.data() + token.size()) return Json(value);
  }
  return big_integer(token);
}

Json loads_exact(std::string_view text) { return ExactParser(text).document(); }

}  // namespace vardo::json_detail
