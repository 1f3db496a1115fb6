// The module's file form (what Python's json.dumps writes by default: one
// line, ", " between items and members, ": " after keys, every character
// beyond ASCII as \uXXXX escapes, floats as the shortest text that reads
// back) and the one writer that writes it. Internal to the codec.
//
// Whatever holds a value (a Json, a parsed document, the exact decoder's
// events as it reads a text) is walked by its own few lines that tell the
// writer what they meet; the writer alone decides the separators and the
// spelling of every kind. Through another Style it writes Python's repr().
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardo::json_detail {

// A float as json.dumps writes it (NaN, Infinity), and as Python's str() and
// repr() do (nan, inf).
void append_float_text(std::string& out, double value);
void append_python_float(std::string& out, double value);
// A text between double quotes in the file form. Throws std::invalid_argument
// when it is not UTF-8.
void append_json_text(std::string& out, std::string_view text);

// The file form's spellings.
struct FileForm {
  static constexpr std::string_view kNull = "null";
  static constexpr std::string_view kTrue = "true";
  static constexpr std::string_view kFalse = "false";
  static constexpr const char* kNoForm = "dumps: value has no JSON form";
  static void real(std::string& out, double v) { append_float_text(out, v); }
  static void text(std::string& out, std::string_view s) { append_json_text(out, s); }
};

template <class Style>
class ValueWriter {
 public:
  explicit ValueWriter(std::string& out) : out_(&out) {}

  void null() { word(Style::kNull); }
  void boolean(bool v) { word(v ? Style::kTrue : Style::kFalse); }
  template <class Int>
  void integer(Int v) {
    item();
    std::array<char, 24> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    out_->append(buf.data(), res.ptr);
  }
  // An integer of any size as its canonical digits.
  void digits(std::string_view digits) { word(digits); }
  void real(double v) {
    item();
    Style::real(*out_, v);
  }
  void string(std::string_view s) {
    item();
    Style::text(*out_, s);
  }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void begin_object() { open('{'); }
  // A member's key; its value comes next.
  void key(std::string_view k) {
    item();
    Style::text(*out_, k);
    out_->append(": ");
    first_ = true;
  }
  void end_object() { close('}'); }

 private:
  // Whether a separator goes before the next item is all the writer keeps:
  // a container just closed was an item of its parent, so nothing else of
  // the parent needs remembering.
  void item() {
    if (!first_) out_->append(", ");
    first_ = false;
  }
  void word(std::string_view w) {
    item();
    out_->append(w);
  }
  void open(char bracket) {
    item();
    *out_ += bracket;
    first_ = true;
  }
  void close(char bracket) {
    *out_ += bracket;
    first_ = false;
  }

  std::string* out_;
  bool first_ = true;
};

using FormWriter = ValueWriter<FileForm>;

// The truth (truthy()) of the value whose file form this is.
bool truth_of_form(std::string_view form);

// When `text` is a document exactly in the module's file form (dumps of its
// own value), its truthy(); nothing otherwise, also for text that does not
// decode. One pass over the bytes, without making values.
std::optional<bool> file_form_truth(std::string_view text);

// Writes what the exact decoder reads in the file form, as it goes (the
// decoder's sink, see json_exact.hpp). An object with a repeated key throws
// RepeatedKey (its value decides then, which cannot be known while writing).
class TextSink {
 public:
  struct RepeatedKey {};
  explicit TextSink(std::string& out) : out_(out), writer_(out) {}
  // Checking mode: the written form is compared with `expected` as it is
  // made instead of kept (out is only a small window). A difference is
  // noted, so that one pass both decodes the whole document and tells
  // whether it is in the written form.
  TextSink(std::string& window, std::string_view expected)
      : out_(window), writer_(window), expected_(expected), checking_(true) {}
  // Streaming mode: the written form is handed to `emit` in pieces of some
  // kilobytes as it is made; finish() hands over the last one.
  TextSink(std::string& window, const std::function<void(std::string_view)>& emit)
      : out_(window), writer_(window), emit_(&emit) {}
  void finish();
  // In checking mode: whether everything written so far was the expected
  // text, and all of it.
  bool matched_all();
  void null() { value().null(); }
  void boolean(bool v) { value().boolean(v); }
  void integer(std::string_view token);
  void real(double v) { value().real(v); }
  void string(std::string&& v) { value().string(v); }
  void begin_array() { value().begin_array(); }
  void begin_object();
  void key(std::string&& k);
  void end_array() { writer_.end_array(); }
  void end_object();
  // truthy() of the document's value, once written.
  bool truth() const;

 private:
  struct Keys {
    std::vector<std::string> seen;
    bool many = false;
  };
  FormWriter& value() {
    check_window();
    return writer_;
  }
  void check_window();

  std::string& out_;
  FormWriter writer_;
  std::string_view expected_;
  bool checking_ = false;
  bool differs_ = false;
  const std::function<void(std::string_view)>* emit_ = nullptr;
  std::size_t passed_ = 0;  // bytes of the form already checked or handed over
  std::vector<Keys> objects_;
};

}  // namespace vardo::json_detail
