/*
 * Prepares URLs for error texts and comparison, and turns a JSON object into a form body. These
 * are plain string functions without state.
 */
#include "hosts/common/http_common.hpp"

#include <stdexcept>

#include "codec/form.hpp"
#include "hosts/common/http_client.hpp"

namespace vardo::native {

std::string display_url(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  auto start = scheme + 3;
  auto end = url.find_first_of("/?#", start);
  auto at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + "***" + url.substr(at);
}

std::string url_origin(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  return url.substr(0, url.find_first_of("/?#", scheme + 3));
}

void form_encode_into(const Json& fields, std::string& out) {
  out.clear();
  if (fields.is_null()) return;
  if (!fields.is_object()) throw std::invalid_argument("form fields must be an object");
  for (const auto& [key, value] : fields.items()) {
    // Empty output means no pair has been written yet; even an empty key leaves its = behind, so
    // the separator test holds from the second pair on.
    if (!out.empty()) out += '&';
    append_quote_plus(out, key);
    out += '=';
    // A text is its own str(): encoded where it lies, without a copy.
    if (value.is_string()) {
      append_quote_plus(out, value.get_ref<const std::string&>());
    } else {
      append_quote_plus(out, python_str(value));
    }
  }
}

std::string form_encode(const Json& fields) {
  std::string out;
  form_encode_into(fields, out);
  return out;
}

}  // namespace vardo::native
