// Whether a text is a document in the module's file form, checked in one
// pass over its bytes: no values, no copies of its texts. The command prints
// a stored document of megabytes as it is when it passes; anything else takes
// the decoding road, which gives the same line or the decoder's error.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json_decode.hpp"

namespace vardo::json_detail {
namespace {

class FormCheck {
 public:
  explicit FormCheck(std::string_view text) : text_(text) {}

  std::optional<bool> run() {
    if (text_.empty()) return std::nullopt;
    const bool truth = top_level_truth();
    if (!value()) return std::nullopt;
    while (!open_.empty()) {
      if (!next_in_container()) return std::nullopt;
    }
    if (at_ != text_.size()) return std::nullopt;
    return truth;
  }

 private:
  struct Open {
    bool object;
    std::size_t first_key;  // index into keys_ of this object's first key
  };

  // truthy() of the document, read from its first bytes; only a document
  // that then passes the check is answered.
  bool top_level_truth() const {
    const std::string_view t = text_;
    if (t == "null" || t == "false" || t == "0" || t == "\"\"" || t == "[]" || t == "{}") return false;
    if (t.find_first_of(".e") != std::string_view::npos && t.find_first_of("[{\"") == std::string_view::npos) {
      double v = 0;
      const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      return !(ec == std::errc() && end == t.data() + t.size() && v == 0.0);
    }
    return true;
  }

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
    const auto begin = keys_.begin() + static_cast<std::ptrdiff_t>(first);
    const std::size_t n = keys_.size() - first;
    if (n <= 16) {
      for (auto i = begin; i != keys_.end(); ++i)
        if (std::find(i + 1, keys_.end(), *i) != keys_.end()) return false;
      return true;
    }
    sorted_.assign(begin, keys_.end());
    std::sort(sorted_.begin(), sorted_.end());
    return std::adjacent_find(sorted_.begin(), sorted_.end()) == sorted_.end();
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

std::optional<bool> file_form_truth(std::string_view text) { return FormCheck(text).run(); }

}  // namespace vardo::json_detail
