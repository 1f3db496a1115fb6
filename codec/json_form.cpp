// The file form's writer and the parts of it that need no value: the
// spellings of floats and texts, the sink that writes as the exact decoder
// reads, and the one-pass check that a text is its own written form.
#include "codec/json_form.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "codec/json_text.hpp"
#include "codec/utf8.hpp"

namespace vardo::json_detail {
namespace {

// Python's repr(float): the shortest digits that read back the same double,
// in fixed notation while the decimal exponent is in [-4, 16), otherwise as
// d.ddde+XX with at least two exponent digits. `json` picks the spelling of
// the non-finite values: json.dumps writes NaN/Infinity, str() nan/inf.
void append_float(std::string& out, double v, bool json) {
  if (std::isnan(v)) {
    out += json ? "NaN" : "nan";
    return;
  }
  if (std::isinf(v)) {
    if (v < 0) out += '-';
    out += json ? "Infinity" : "inf";
    return;
  }
  std::array<char, 40> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // sci is now d[.ddd]e(+|-)dd
  const std::size_t epos = sci.find('e');
  std::array<char, 24> digit_buf{};
  std::size_t ndigits = 0;
  digit_buf[ndigits++] = sci[0];
  for (std::size_t i = 2; i < epos; ++i) digit_buf[ndigits++] = sci[i];
  const std::string_view digits(digit_buf.data(), ndigits);
  int exp = 0;
  std::from_chars(sci.data() + epos + 2, sci.data() + sci.size(), exp);
  if (sci[epos + 1] == '-') exp = -exp;

  const auto n = static_cast<int>(ndigits);
  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits.substr(1));
    }
    out += exp < 0 ? "e-" : "e+";
    if (std::abs(exp) < 10) out += '0';
    std::array<char, 8> exp_buf{};
    out.append(exp_buf.data(), std::to_chars(exp_buf.data(), exp_buf.data() + exp_buf.size(), std::abs(exp)).ptr);
  } else if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (n <= exp + 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp + 1 - n), '0');
    out += ".0";
  } else {
    out.append(digits.substr(0, static_cast<std::size_t>(exp) + 1));
    out += '.';
    out.append(digits.substr(static_cast<std::size_t>(exp) + 1));
  }
}

// The bytes json.dumps writes as they are: printable ASCII but the quote and
// the backslash.
constexpr std::array<bool, 256> kPlainJson = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

void append_u_escape(std::string& out, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[6] = {
      '\\', 'u', kHex[(unit >> 12) & 0xFu], kHex[(unit >> 8) & 0xFu], kHex[(unit >> 4) & 0xFu], kHex[unit & 0xFu]};
  out.append(escape, sizeof escape);
}

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    const char* run = p;
    while (run < end && kPlainJson[static_cast<unsigned char>(*run)]) ++run;
    out.append(p, run);
    if (run == end) break;
    p = run;
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: append_u_escape(out, c);  // ensure_ascii: controls and DEL
      }
      ++p;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = decode_utf8(s, static_cast<std::size_t>(p - s.data()), cp);
    if (n == 0) throw std::invalid_argument("dumps: text is not valid UTF-8");
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u_escape(out, 0xD800 + (cp >> 10));
      append_u_escape(out, 0xDC00 + (cp & 0x3FFu));
    } else {
      append_u_escape(out, cp);
    }
    p += n;
  }
  out += '"';
}

class FormCheck {
 public:
  explicit FormCheck(std::string_view text) : text_(text) {}

  bool passes() {
    if (!value()) return false;
    while (!open_.empty()) {
      if (!next_in_container()) return false;
    }
    return at_ == text_.size();
  }

 private:
  struct Open {
    bool object;
    std::size_t first_key;  // index into keys_ of this object's first key
  };

  bool take(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // One value; a container is opened and its first member or item read by
  // the caller's loop.
  bool value() {
    if (at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case '"': return string();
      case 't': return take("true");
      case 'f': return take("false");
      case 'n': return take("null");
      case '[':
      case '{': return open(text_[at_] == '{');
      default: return number();
    }
  }

  bool open(bool object) {
    if (open_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) return false;
    ++at_;
    const char close = object ? '}' : ']';
    if (at_ < text_.size() && text_[at_] == close) {
      ++at_;
      return true;
    }
    open_.push_back(Open{object, keys_.size()});
    return object ? member() : value();
  }

  bool member() {
    const std::size_t start = at_;
    if (at_ >= text_.size() || text_[at_] != '"' || !string()) return false;
    keys_.push_back(text_.substr(start, at_ - start));
    return take(": ") && value();
  }

  // After an item or member: the next one, or the container's end.
  bool next_in_container() {
    const Open& o = open_.back();
    if (take(", ")) return o.object ? member() : value();
    if (at_ >= text_.size() || text_[at_] != (o.object ? '}' : ']')) return false;
    ++at_;
    if (o.object && !keys_unique(o.first_key)) return false;
    keys_.resize(o.first_key);
    open_.pop_back();
    return true;
  }

  // A repeated key is written once by the writer (first place, last value).
  // Keys in this form are equal exactly when their bytes are.
  bool keys_unique(std::size_t first) {
    sorted_.assign(keys_.begin() + static_cast<std::ptrdiff_t>(first), keys_.end());
    return !repeats_any(sorted_);
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // the writer's hex digits are lower case
  }

  // A \uXXXX escape at at_ (past the backslash and 'u'), its code unit.
  std::optional<unsigned> unit() {
    if (at_ + 4 > text_.size()) return std::nullopt;
    unsigned u = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex(text_[at_++]);
      if (d < 0) return std::nullopt;
      u = (u << 4U) | static_cast<unsigned>(d);
    }
    return u;
  }

  // Printable ASCII as it is; \" \\ \n \r \t \b \f; every other character as
  // \u escapes (a pair above U+FFFF): what json.dumps writes with its
  // default ensure_ascii.
  bool string() {
    ++at_;
    for (;;) {
      if (at_ >= text_.size()) return false;
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20 || c > 0x7e) return false;
      ++at_;
      if (c != '\\') continue;
      if (at_ >= text_.size()) return false;
      const char e = text_[at_++];
      if (e == '"' || e == '\\' || e == 'n' || e == 'r' || e == 't' || e == 'b' || e == 'f') continue;
      if (e != 'u') return false;
      const auto u = unit();
      if (!u) return false;
      if (*u >= 0xdc00 && *u <= 0xdfff) return false;  // a low half alone
      if (*u >= 0xd800 && *u <= 0xdbff) {
        if (!take("\\u")) return false;
        const auto low = unit();
        if (!low || *low < 0xdc00 || *low > 0xdfff) return false;
        continue;
      }
      const bool short_form = *u == '\n' || *u == '\r' || *u == '\t' || *u == '\b' || *u == '\f';
      if ((*u >= 0x20 && *u < 0x7f) || short_form) return false;
    }
  }

  // Integers as their digits (any size, no "-0"); other numbers as the
  // writer's shortest form of the double they decode to.
  bool number() {
    const std::size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    const std::size_t digits = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    const std::size_t count = at_ - digits;
    if (count == 0 || (count > 1 && text_[digits] == '0')) return false;
    const bool fraction = at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E');
    if (!fraction) return !(count == 1 && text_[digits] == '0' && digits != start);
    while (at_ < text_.size() && std::string_view("0123456789.eE+-").find(text_[at_]) != std::string_view::npos) ++at_;
    const std::string_view token = text_.substr(start, at_ - start);
    double v = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    if (ec != std::errc() || end != token.data() + token.size()) return false;
    written_.clear();
    append_float_text(written_, v);
    return written_ == token;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::vector<Open> open_;
  std::vector<std::string_view> keys_;
  std::vector<std::string_view> sorted_;
  std::string written_;
};

}  // namespace

void append_float_text(std::string& out, double value) { append_float(out, value, true); }
void append_python_float(std::string& out, double value) { append_float(out, value, false); }
void append_json_text(std::string& out, std::string_view text) { append_json_string(out, text); }

std::optional<bool> file_form_truth(std::string_view text) {
  if (!FormCheck(text).passes()) return std::nullopt;
  return truth_of_form(text);
}

void TextSink::check_window() {
  if (emit_ != nullptr) {
    if (out_.size() < std::size_t{64} * 1024) return;
    (*emit_)(out_);
  } else {
    if (!checking_ || out_.size() < 4096) return;
    if (!differs_ && expected_.substr(passed_, out_.size()) != out_) differs_ = true;
  }
  passed_ += out_.size();
  out_.clear();
}

void TextSink::finish() {
  if (emit_ != nullptr && !out_.empty()) (*emit_)(out_);
}

bool TextSink::matched_all() { return !differs_ && expected_.substr(passed_) == out_; }

bool TextSink::truth() const {
  // A window is passed on only when it holds kilobytes: a short form, the
  // only kind an empty value has, is still all in it.
  return passed_ != 0 || truth_of_form(out_);
}

void TextSink::integer(std::string_view token) {
  // JSON integers are written as they are, less a minus before zero.
  value().digits(token == "-0" ? std::string_view("0") : token);
}

void TextSink::begin_object() {
  value().begin_object();
  objects_.emplace_back();
}

void TextSink::key(std::string&& k) {
  Keys& keys = objects_.back();
  // A repeated key takes the first place with the last value: not writable
  // as it comes.
  if (!keys.many)
    for (const std::string& seen : keys.seen)
      if (seen == k) throw RepeatedKey();
  writer_.key(k);
  keys.seen.push_back(std::move(k));
  // Beyond a few keys, the linear search gives way to sorting once at the end.
  if (keys.seen.size() > 64) keys.many = true;
}

void TextSink::end_object() {
  Keys& keys = objects_.back();
  if (keys.many) {
    std::sort(keys.seen.begin(), keys.seen.end());
    if (std::adjacent_find(keys.seen.begin(), keys.seen.end()) != keys.seen.end()) throw RepeatedKey();
  }
  objects_.pop_back();
  writer_.end_object();
}

}  // namespace vardo::json_detail
