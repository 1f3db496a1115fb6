// The exact decoder: a plain recursive-descent reading of JSON text. It is the
// reference for what the module accepts, it keeps integers of every size, and
// it names the place of an error. The fast road (json_decode.hpp) hands it
// every text it cannot take itself. It reports what it reads to a sink: one
// that makes values, or one that writes the module's file form as it goes
// (a document of megabytes then needs no parse tree at all).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "codec/json_exact.hpp"

#include "codec/form.hpp"
#include "codec/json_form.hpp"
#include "codec/json_text.hpp"
#include "codec/utf8.hpp"

namespace vardo::json_detail {
namespace {

// Reads the text front to back with one cursor and reports each key, value and bracket to the sink
// as soon as it is read, so one grammar serves both writing the file form and building values.
// Each parse method expects the cursor on the first character of its construct and leaves it just
// past the last one. Errors leave by exception, so a sink may already hold part of a document that
// is then refused. ValueSink stacks the open containers and attaches each to its parent when it
// closes; its result is taken after document() has returned.
template <class Sink>
class ExactParser {
 public:
  // Neither the text nor the sink is copied, so both must outlive the parser.
  ExactParser(std::string_view text, Sink& sink) : text_(text), sink_(sink) {}

  void document() {
    skip_space();
    // Depth counts open containers: a top-level array is parsed at depth 1, a scalar at 0. Empty
    // or blank text fails in here, at its end.
    parse_value(0);
    skip_space();
    if (at_ < text_.size()) fail(at_);
  }

 private:
  [[noreturn]] void fail(std::size_t offset) const { throw JsonDecodeError(decode_error_message(text_, offset)); }

  void skip_space() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      // Just the four JSON blanks; isspace() would also let through form feeds and vertical tabs.
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++at_;
    }
  }

  bool eat(char c) {
    // The end of the text counts as a mismatch and the cursor stays put, so a caller's fail(at_)
    // names the right place in both cases.
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  void expect_word(std::string_view word) {
    // substr clips at the end of the text, so a cut-off "tru" compares unequal and fails three
    // characters in, where the text stops.
    if (text_.substr(at_, word.size()) != word) {
      // The first character that differs is the place of the error.
      std::size_t i = 0;
      while (at_ + i < text_.size() && i < word.size() && text_[at_ + i] == word[i]) ++i;
      fail(at_ + i);
    }
    at_ += word.size();
  }

  void parse_value(int depth) {
    if (at_ >= text_.size()) fail(at_);
    switch (text_[at_]) {
      case '{': parse_object(depth + 1); return;
      case '[': parse_array(depth + 1); return;
      case '"': sink_.string(parse_string()); return;
      case 't':
        expect_word("true");
        sink_.boolean(true);
        return;
      case 'f':
        expect_word("false");
        sink_.boolean(false);
        return;
      case 'n':
        expect_word("null");
        sink_.null();
        return;
      // Any other character lands here too; one that starts no number is refused at its own
      // offset.
      default: parse_number(); return;
    }
  }

  void check_depth(int depth) const {
    if (depth > kMaxJsonDepth) throw JsonDecodeError("invalid JSON: nested too deeply");
  }

  void parse_object(int depth) {
    // Tested before recursing further, which bounds the call stack whatever the input, and before
    // the sink hears of the container.
    check_depth(depth);
    ++at_;  // {
    sink_.begin_object();
    skip_space();
    if (eat('}')) {
      sink_.end_object();
      return;
    }
    for (;;) {
      skip_space();
      // Also reached after a comma, so the trailing comma in {"a":1,} fails at the closing brace.
      if (at_ >= text_.size() || text_[at_] != '"') fail(at_);
      sink_.key(parse_string());
      skip_space();
      if (!eat(':')) fail(at_);
      skip_space();
      parse_value(depth);
      skip_space();
      if (eat(',')) continue;
      if (eat('}')) {
        sink_.end_object();
        return;
      }
      fail(at_);
    }
  }

  void parse_array(int depth) {
    check_depth(depth);
    ++at_;  // [
    sink_.begin_array();
    skip_space();
    if (eat(']')) {
      sink_.end_array();
      return;
    }
    for (;;) {
      skip_space();
      parse_value(depth);
      skip_space();
      if (eat(',')) continue;
      if (eat(']')) {
        sink_.end_array();
        return;
      }
      fail(at_);
    }
  }

  unsigned hex4(std::size_t at) const {
    // Callers pass an offset no greater than the text's size, so the subtraction cannot wrap. An
    // escape cut short is reported at the end of the text.
    if (text_.size() - at < 4) fail(text_.size());
    unsigned value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int digit = hex_value(text_[at + i]);
      if (digit < 0) fail(at + i);
      value = value * 16 + static_cast<unsigned>(digit);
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
        // Stops at whatever needs a decision: the closing quote, an escape, a raw control
        // character (refused) or a byte of a multi-byte character (to be validated).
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
        // The validated bytes are copied as they stand; the decoded code point is not needed.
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
          if (is_low_surrogate(cp)) fail(escape);  // a lone low surrogate
          if (is_high_surrogate(cp)) {
            // Text holds code points, never half of one: the pair or nothing.
            if (text_.substr(at_, 2) != "\\u") fail(escape);
            const char32_t low = hex4(at_ + 2);
            if (!is_low_surrogate(low)) fail(escape);
            at_ += 6;
            cp = from_surrogates(cp, low);
          }
          append_utf8(out, cp);
          break;
        }
        default: fail(escape);
      }
    }
  }

  void parse_number() {
    const std::size_t start = at_;
    eat('-');
    // The cursor stops after the zero, so in "01" the 1 is left over and the caller refuses it
    // there.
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
    if (integral) {
      // Passed on as text, so no integer is too large for the parser; the sink chooses how to hold
      // it.
      sink_.integer(token);
      return;
    }
    double value = 0;
    const auto [end, err] = std::from_chars(token.data(), token.data() + token.size(), value);
    // from_chars reports too large and too small with the same code and leaves value untouched, so
    // the token itself must tell which it was.
    if (err == std::errc::result_out_of_range) {
      // Underflow reads as zero (of the token's sign), as every JSON reader
      // does; overflow has no finite value and is refused.
      if (!is_underflow(token)) throw JsonDecodeError("invalid JSON: number out of range");
      sink_.real(token.front() == '-' ? -0.0 : 0.0);
      return;
    }
    if (err != std::errc() || end != token.data() + token.size() || !std::isfinite(value))
      throw JsonDecodeError("invalid JSON: number out of range");
    sink_.real(value);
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
        // The cap keeps an exponent of many digits from overflowing the accumulator.
        exponent = std::min<long long>(exponent * 10 + (c - '0'), 1LL << 40);
      }
      if (negative) exponent = -exponent;
    }
    const std::size_t point = mantissa.find('.');
    const std::size_t whole = point == std::string_view::npos ? mantissa.size() : point;
    // With no leading zeros allowed, the first digit here is significant: 12.5e-400 gives -400 + 2
    // - 1 = -399, an underflow.
    if (!(whole == 1 && mantissa.front() == '0')) return exponent + static_cast<long long>(whole) - 1 < 0;
    // Without a point, as in 0e5, point + 1 wraps to 0 and the search covers the whole mantissa.
    const std::size_t first = mantissa.find_first_not_of('0', point + 1);
    if (first == std::string_view::npos) return true;  // zero itself never overflows
    // For 0.001e-400 the first significant digit is 3 places after the point, giving -403.
    return exponent - static_cast<long long>(first - point) < 0;
  }

  std::string_view text_;
  Sink& sink_;
  std::size_t at_ = 0;
};

// Makes the module's values.
class ValueSink {
 public:
  void null() { value(Json(nullptr)); }
  void boolean(bool v) { value(Json(v)); }
  void integer(std::string_view token) { value(integer_from_digits(token)); }
  void real(double v) { value(Json(v)); }
  void string(std::string&& v) { value(Json(std::move(v))); }
  void begin_array() { open_.emplace_back(Json::value_t::array); }
  void begin_object() { open_.emplace_back(Json::value_t::object); }
  void key(std::string&& k) { keys_.push_back(std::move(k)); }
  void end_array() { close(); }
  void end_object() {
    // Members were appended without looking for repeats, so these are settled here, while the
    // object is still on the stack.
    dedupe_members(open_.back().get_ref<Json::object_t&>());
    close();
  }
  Json take() { return std::move(root_); }

 private:
  void close() {
    // Moved out and popped first, so that value() finds the parent, not the container itself, on
    // top.
    Json done = std::move(open_.back());
    open_.pop_back();
    value(std::move(done));
  }
  void value(Json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (open_.back().is_array()) {
      open_.back().get_ref<Json::array_t&>().push_back(std::move(v));
    } else {
      // Appends to the underlying container directly, avoiding a key search per member that would
      // make large objects quadratic.
      open_.back().get_ref<Json::object_t&>().Json::object_t::Container::emplace_back(std::move(keys_.back()),
                                                                                      std::move(v));
      keys_.pop_back();
    }
  }

  // Containers begun but not ended, innermost last; a container joins its parent only once
  // complete.
  std::vector<Json> open_;
  // Keys still waiting for their values, one for each enclosing object, so a nested object's keys
  // stack above the outer one's.
  std::vector<std::string> keys_;
  Json root_;
};

}  // namespace

// Does not call the sink's finish(); a caller whose sink emits in windows must do so, or the last
// window is lost.
void transcode_exact(std::string_view text, TextSink& sink) { ExactParser<TextSink>(text, sink).document(); }

Json loads_exact(std::string_view text) {
  ValueSink sink;
  ExactParser<ValueSink>(text, sink).document();
  return sink.take();
}

}  // namespace vardo::json_detail
