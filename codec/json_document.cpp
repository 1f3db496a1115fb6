// Documents in the module's file form without making values: the one-pass
// check that a text is its own written form (the command prints a stored
// document of megabytes as it is when it passes), and the writers that take
// the text to that form straight from a parsed document or as a stream.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json_decode.hpp"

namespace vardo::json_detail {
namespace {

// Whether any two of the keys are equal; a larger set is sorted in place.
bool repeats_any(std::vector<std::string_view>& keys) {
  if (keys.size() <= 16) {
    for (auto i = keys.begin(); i != keys.end(); ++i)
      if (std::find(i + 1, keys.end(), *i) != keys.end()) return true;
    return false;
  }
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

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

std::optional<bool> file_form_truth(std::string_view text) { return FormCheck(text).run(); }

}  // namespace vardo::json_detail

namespace vardo {
using json_detail::append_float_text;
using json_detail::append_integer_text;
using json_detail::append_json_text;
using json_detail::repeats_any;

#if VARDO_HAVE_SIMDJSON
namespace {

// Writes a parsed document in the Python form without making values. An
// object with a repeated key cannot be written as it comes (the key keeps
// its first place and takes its last value): the writer says so and the
// caller takes the road through values.
class DocumentWriter {
 public:
  explicit DocumentWriter(std::string& out) : out_(out) {}

  bool write(simdjson::dom::element element) {
    using Type = simdjson::dom::element_type;
    switch (element.type()) {
      case Type::ARRAY: {
        out_ += '[';
        bool first = true;
        const simdjson::dom::array items = element.get_array().value_unsafe();
        for (simdjson::dom::element item : items) {
          if (!first) out_ += ", ";
          first = false;
          if (!write(item)) return false;
        }
        out_ += ']';
        return true;
      }
      case Type::OBJECT: {
        const simdjson::dom::object members = element.get_object().value_unsafe();
        if (has_repeated_key(members)) return false;
        out_ += '{';
        bool first = true;
        for (simdjson::dom::key_value_pair member : members) {
          if (!first) out_ += ", ";
          first = false;
          append_json_text(out_, member.key);
          out_ += ": ";
          if (!write(member.value)) return false;
        }
        out_ += '}';
        return true;
      }
      case Type::INT64: append_integer_text(out_, element.get_int64().value_unsafe()); return true;
      case Type::UINT64: append_integer_text(out_, element.get_uint64().value_unsafe()); return true;
      case Type::DOUBLE: append_float_text(out_, element.get_double().value_unsafe()); return true;
      case Type::STRING: append_json_text(out_, element.get_string().value_unsafe()); return true;
      case Type::BOOL: out_ += element.get_bool().value_unsafe() ? "true" : "false"; return true;
      case Type::NULL_VALUE: out_ += "null"; return true;
    }
    return false;
  }

 private:
  bool has_repeated_key(simdjson::dom::object members) {
    if (members.size() < 2) return false;
    keys_.clear();
    for (simdjson::dom::key_value_pair member : members) keys_.push_back(member.key);
    return repeats_any(keys_);
  }

  std::string& out_;
  std::vector<std::string_view> keys_;
};

// The truth of a parsed document's value, as truthy() has it.
bool truth_of(simdjson::dom::element element) {
  using Type = simdjson::dom::element_type;
  switch (element.type()) {
    case Type::ARRAY: {
      const simdjson::dom::array items = element.get_array().value_unsafe();
      return items.begin() != items.end();
    }
    case Type::OBJECT: {
      const simdjson::dom::object members = element.get_object().value_unsafe();
      return members.begin() != members.end();
    }
    case Type::INT64: return element.get_int64().value_unsafe() != 0;
    case Type::UINT64: return element.get_uint64().value_unsafe() != 0;
    case Type::DOUBLE: return element.get_double().value_unsafe() != 0.0;
    case Type::STRING: return !element.get_string().value_unsafe().empty();
    case Type::BOOL: return element.get_bool().value_unsafe();
    case Type::NULL_VALUE: break;
  }
  return false;
}

}  // namespace
#endif

namespace {
// Beyond this size a document is written in one streaming pass with no parse
// tree: slower than the fast parser, but the text and its written form are
// all that is ever in memory.
constexpr std::size_t kStreamedDocument = 4u << 20;
}  // namespace

std::string redump(std::string&& text, std::size_t skip, std::size_t size, bool* truth) {
  size = std::min(size, text.size() - std::min(skip, text.size()));
  const std::string_view view(text.data() + skip, size);
  // A file the module wrote is in its form already: checked in one pass over
  // its bytes (no values, no buffers the size of the text), it is its own
  // written form, and no second copy is made.
  if (skip == 0 && size == text.size()) {
    if (const auto in_form = json_detail::file_form_truth(view)) {
      if (truth != nullptr) *truth = *in_form;
      return std::move(text);
    }
  }
  if (size > kStreamedDocument) {
    std::string out;
    // Room for the written form (escapes make text longer); only what is
    // written takes memory.
    out.reserve(2 * size + kJsonPadding);
    json_detail::TextSink sink(out);
    try {
      json_detail::transcode_exact(view, sink);
      if (truth != nullptr) *truth = sink.truth();
      std::string().swap(text);
      return out;
    } catch (const json_detail::TextSink::RepeatedKey&) {
      std::string().swap(out);
      const Json value = json_detail::loads_exact(view);
      if (truth != nullptr) *truth = truthy(value);
      return dumps(value);
    }
  }
#if VARDO_HAVE_SIMDJSON
  json_detail::ParserLease lease;
  simdjson::dom::element root;
  if (lease.parse(view, text.capacity() - skip, root) != simdjson::SUCCESS) {
    // The exact decoder's cases (integers beyond 64 bits, or an error to report).
    const Json value = json_detail::loads_exact(view);
    if (truth != nullptr) *truth = truthy(value);
    return dumps(value);
  }
  // The document holds its own copy of every string: the text can go, so that
  // it and the written form are never in memory at once.
  std::string().swap(text);
  if (truth != nullptr) *truth = truth_of(root);
  std::string out;
  if (DocumentWriter(out).write(root)) return out;
  json_detail::JsonBuilder builder;
  return dumps(json_detail::build_from(root, builder));
#else
  const Json value = json_detail::loads_exact(view);
  if (truth != nullptr) *truth = truthy(value);
  return dumps(value);
#endif
}

DocumentText::DocumentText(std::string&& text, std::size_t skip, std::size_t size) {
  size = std::min(size, text.size() - std::min(skip, text.size()));
  large_ = size > kStreamedDocument;
  if (!large_) {
    text_ = redump(std::move(text), skip, size, &truth_);
    size_ = text_.size();
    return;
  }
  text_ = std::move(text);
  skip_ = skip;
  size_ = size;
  const std::string_view doc = document();
  if (const auto in_form = json_detail::file_form_truth(doc)) {
    truth_ = *in_form;
    in_file_form_ = true;
    return;
  }
  // One pass decodes the whole document, finds its truth, and tells whether
  // it is in the file form already; a repeated key needs the values.
  std::string window;
  json_detail::TextSink survey(window, doc);
  try {
    json_detail::transcode_exact(doc, survey);
    truth_ = survey.truth();
    in_file_form_ = survey.matched_all();
  } catch (const json_detail::TextSink::RepeatedKey&) {
    repeated_keys_ = true;
    truth_ = truthy(json_detail::loads_exact(doc));
  }
}

void DocumentText::write(const Emit& emit) const {
  const std::string_view doc = document();
  if (!large_ || in_file_form_) {
    emit(doc);
  } else if (repeated_keys_) {
    emit(dumps(json_detail::loads_exact(doc)));
  } else {
    // Decoded once already: this pass cannot fail.
    std::string window;
    json_detail::TextSink sink(window, emit);
    json_detail::transcode_exact(doc, sink);
    sink.finish();
  }
}

}  // namespace vardo
