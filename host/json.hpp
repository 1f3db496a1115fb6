// JSON facilities shared by the module and its hosts.
//
// Values are nlohmann's ordered_json so that object members keep the order in
// which they were decoded or inserted: the cloud, the cache files and the
// request bodies all depend on that order.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vardo {

using Json = nlohmann::ordered_json;

// Raised when text does not decode as JSON.
class JsonDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decodes JSON text. Leading and trailing JSON white space (space, tab, line
// feed, carriage return) is allowed, nothing else. Throws JsonDecodeError.
Json loads(std::string_view text);

// Encodes a value in the one fixed form the module writes: one line, ", "
// between members, ": " after keys, every non-ASCII character as \uXXXX
// (surrogate pairs beyond the BMP), floats as the shortest text that reads
// back the same value. Byte for byte what Python's json.dumps writes by default.
std::string dumps(const Json& value);

// The "empty value" rule: null, false, 0, 0.0, "", [] and {} are empty;
// everything else (including the text "0") is not.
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

// int(text) as the host runtime does it for decimal text: optional sign,
// digits (underscores between digits allowed), surrounding white space
// ignored. Returns nothing when the text is not an integer or does not fit
// in 64 bits.
std::optional<std::int64_t> parse_int(std::string_view text);

// True when the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

}  // namespace vardo
