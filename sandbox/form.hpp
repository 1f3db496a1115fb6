// Form bodies (application/x-www-form-urlencoded) as the sandbox reads them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardo::sandbox {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Splits a body into decoded fields in body order. Empty pieces are skipped;
// a piece without '=' is a field with an empty value. A malformed escape is
// kept as written, the way lenient servers do, so the recording shows what
// came.
Fields parse_form(std::string_view body);

// The last value of a field (later duplicates win), or nothing.
std::optional<std::string> field_of(const Fields& fields, std::string_view name);

// Percent-encodes for the control path's own answers and tests.
std::string url_encode(std::string_view text);

}  // namespace vardo::sandbox

namespace vardo::sandbox {

// A decimal integer with optional sign and surrounding blanks, as the cloud
// reads numeric form fields; nothing when the text is not one.
std::optional<long long> to_int(std::string_view text);

}  // namespace vardo::sandbox
