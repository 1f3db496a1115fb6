// HTTP(S) form posts over libcurl for the native `public.httpPost`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "codec/json.hpp"
#include "hosts/common/settings.hpp"

namespace vardo::native {

// The form body that Python's urlencode writes for the object's members, in
// member order: keys and values as text (values as `python_str` writes them),
// UTF-8, percent-encoded except letters, digits and "_.-~", space as '+'.
// Null encodes as no field at all; anything else that is not an object throws
// std::invalid_argument.
std::string form_encode(const Json& fields);
// The same into `out` (its content replaced, its room kept).
void form_encode_into(const Json& fields, std::string& out);

// Thread-safe: calls may run at the same time on any threads. Connections
// are kept alive between calls: each call borrows an idle curl handle (with
// its open connections) from the client's pool and gives it back, so a run
// of calls from one thread reuses one connection and costs one TLS
// handshake, and calls on different threads never share a handle.
class HttpClient {
 public:
  // Reads the extra CA file of the settings, if any; throws
  // std::runtime_error when it cannot be read.
  explicit HttpClient(const Settings& settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Posts the fields form-encoded and returns the answer body, whatever the
  // HTTP status. Throws vardo::HttpError when the exchange fails: no
  // connection, TLS refused, time-out, reset, an answer over the size cap or
  // not UTF-8, or a connection lost after the request was sent (the request
  // is then not sent again, see the source). The message names the URL and
  // the reason, never the posted fields.
  std::string post(const std::string& url, const Json& fields);

  // The header lines every request carries besides curl's own (the user
  // agent, the accepted encodings), as given to curl. Loads libcurl.
  static std::vector<std::string> header_lines(const Settings& settings);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vardo::native
