// The operations the browser may call, called with a form's fields; the QR
// code of a payment; the form parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/session.hpp"
#include "app/common/redact.hpp"
#include "hosts/common/native_host.hpp"

namespace vardo {
struct OperationInfo;
}

namespace vardo::app::serve {

// The row of the operation by this name when the browser may call it; null otherwise.
const OperationInfo* exposed_operation(std::string_view operation);
bool exposed(std::string_view operation);

// The names exposed, in registry order.
std::vector<std::string> exposed_operations();

struct Reply {
  unsigned status;
  std::string body;  // JSON text
  // A cloud exchange of the call gave no usable answer (WatchedCall): an
  // empty result is then "no answer", a full one a stored copy.
  bool cloud_failed = false;
  // When the stored data file the call read last (the module's caches,
  // data/...) was written, in Unix seconds.
  std::optional<std::int64_t> stored_at;
};

// Calls an exposed operation with the form fields as its request
// parameters. An error to the host becomes {"error": message} with 400
// (bad parameters), 502 (the cloud or the host's exchange failed) or 500.
// The account's key is masked in the text, result or error alike.
Reply call_operation(const native::NativeHost& host, Session* session, const OperationInfo& operation,
                     const std::map<std::string, std::string>& fields, const Redactor& redact);

// The QR code of `text` as an SVG document. Throws std::invalid_argument when
// the text is empty, longer than kMaxQrText bytes or holds a NUL.
inline constexpr std::size_t kMaxQrText = 1024;
std::string qr_svg(std::string_view text);

// application/x-www-form-urlencoded: fields by name (the last duplicate
// wins); nothing when an escape is malformed or a value is not UTF-8.
std::optional<std::map<std::string, std::string>> parse_form(std::string_view body);

}  // namespace vardo::app::serve
