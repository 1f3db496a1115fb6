// JSON facilities shared by the module and its hosts.
//
// Values are nlohmann's ordered_json so that object members keep the order in
// which they were decoded or inserted: the cloud, the cache files and the
// request bodies all depend on that order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "codec/json_pool.hpp"

namespace vardo {

using Json = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t, std::uint64_t,
                                  double, JsonAllocator>;
}  // namespace vardo

// Freeing a value. The library's own way moves every descendant through a
// heap stack first, so that no depth of nesting can exhaust the call stack;
// that costs as much as making a large value did, and it allocates that
// stack in a destructor: without memory (a decode that ran out of it, its
// half-made value unwinding) the process ends in std::terminate. No public
// hook runs before it, so its free is specialised here, for the one version
// of the library it was written against. Values are freed by plain
// recursion down to kRecursiveFreeDepth levels, and the library's way is
// taken only below that (codec/json_free.cpp). Defined here, before any use,
// as every translation unit that frees a Json must see it; inline, so that
// the many values that hold nothing to free (numbers, and every value moved
// from while a document is built) cost no call.
namespace vardo::json_detail {
void free_object(Json::object_t* object) noexcept;
void free_array(Json::array_t* array) noexcept;
void free_string(Json::string_t* text) noexcept;
void free_binary(Json::binary_t* bytes) noexcept;
}  // namespace vardo::json_detail

static_assert(NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR == 11,
              "the free below replaces json_value::destroy of nlohmann-json 3.11: check it against this version");

template <>
inline void vardo::Json::json_value::destroy(nlohmann::detail::value_t t) {
  using nlohmann::detail::value_t;
  switch (t) {
    case value_t::object: vardo::json_detail::free_object(object); break;
    case value_t::array: vardo::json_detail::free_array(array); break;
    case value_t::string: vardo::json_detail::free_string(string); break;
    case value_t::binary: vardo::json_detail::free_binary(binary); break;
    case value_t::null:
    case value_t::boolean:
    case value_t::number_integer:
    case value_t::number_unsigned:
    case value_t::number_float:
    case value_t::discarded:
    default: break;
  }
}

namespace vardo {

// Raised when text does not decode as JSON.
class JsonDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Spare bytes behind a text that let the decoder read it in place (see
// `capacity` below).
inline constexpr std::size_t kJsonPadding = 64;

// Decodes JSON text. Leading and trailing JSON white space (space, tab, line
// feed, carriage return) is allowed, nothing else. Integers of any size are
// kept exactly. Throws JsonDecodeError, whose message names the place only.
// `capacity`: the size of the buffer that holds the text, when the caller
// knows it (a std::string's capacity()); with 64 spare bytes there the text
// is decoded in place instead of copied first.
Json loads(std::string_view text, std::size_t capacity = 0);

// Encodes a value in the one fixed form the module writes: one line, ", "
// between members, ": " after keys, every non-ASCII character as \uXXXX
// (surrogate pairs beyond the BMP), floats as the shortest text that reads
// back the same value. Byte for byte what Python's json.dumps writes by default.
std::string dumps(const Json& value);

// dumps(loads(text)) without making the values in between, for documents of
// megabytes: the text is read in place, from byte `skip`, `size` bytes long,
// and given up once parsed. `truth`, when given, receives truthy() of the
// value. Throws JsonDecodeError as loads() does.
std::string redump(std::string&& text, std::size_t skip, std::size_t size, bool* truth = nullptr);

// A document's text on its way to a file, for answers of megabytes: decoded
// once when made (throws JsonDecodeError as loads() does), then written in
// the file form by write(), which hands the written form to `emit` in pieces.
// A small document is rewritten at once (redump); a large one is kept as it
// came and written in pieces, so that its written form is never whole in
// memory beside it, or handed over as it is when it is in the file form.
class DocumentText {
 public:
  using Emit = std::function<void(std::string_view)>;
  DocumentText(std::string&& text, std::size_t skip, std::size_t size);
  // truthy() of the document's value.
  bool truth() const { return truth_; }
  void write(const Emit& emit) const;

 private:
  // Where the document lies in text_ is kept as offsets, not a view, so that a
  // moved or copied DocumentText (its text held inline when short) stays valid.
  std::string_view document() const { return std::string_view(text_).substr(skip_, size_); }

  std::string text_;  // the written form (small), or the text as it came (large)
  std::size_t skip_ = 0;
  std::size_t size_ = 0;
  bool truth_ = false;
  bool large_ = false;
  bool in_file_form_ = false;
  bool repeated_keys_ = false;
};

// The "empty value" rule (Python's truth): null, false, 0, 0.0, "", [] and {}
// are empty; everything else (including the text "0") is not. Its one home:
// the roads that write a text without making its value ask it of what they
// wrote.
bool truthy(const Json& value);

// "Compares equal to true": the boolean true, or a number equal to 1.
bool equals_true(const Json& value);

// A value written as text the way the host's Python runtime writes it with
// str(): True, False, None, decimal integers, shortest float repr, text as is.
// Lists and objects are written in Python's repr form.
std::string python_str(const Json& value);

// Removes leading and trailing white space in the Unicode sense (what
// Python's str.strip() removes). The input must be UTF-8.
std::string strip_unicode_space(std::string_view text);
// The same as a view into `text`.
std::string_view strip_unicode_space_view(std::string_view text);

// ---- Integers of any size ----
// The host's Python runtime keeps integers of every size exactly, and so does
// the module: one beyond the 64-bit ranges is held as its decimal digits (a
// leading minus when negative) in a tagged value of its own, which the
// writers write as the integer it is. Everything that compares, tests or
// converts values knows it.

// The integer whose canonical digits these are (no leading zeros, no "-0").
Json big_integer(std::string_view digits);
bool is_big_integer(const Json& value);
// The digits of a big integer; empty for any other value.
std::string_view big_integer_digits(const Json& value);
// An integer of any size (64-bit signed, unsigned, or big).
bool is_integer(const Json& value);
// -1, 0 or 1: the sign of an integer of any size.
int integer_sign(const Json& integer);
// The integer's value when it fits in 64 signed bits.
std::optional<std::int64_t> to_int64(const Json& integer);
// The integer's decimal text.
std::string integer_text(const Json& integer);
// Whether a number has exactly the value of the integer: no rounding of a
// float, no wrapping of an unsigned value.
bool equals_integer(const Json& number, const Json& integer);

// int(text) as the host runtime does it for decimal text: optional sign,
// digits of any script (underscores between digits allowed), surrounding
// white space ignored, any size. Returns nothing when the text is not an
// integer.
std::optional<Json> parse_integer(std::string_view text);

// True when the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

}  // namespace vardo
