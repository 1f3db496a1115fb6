// The trust every HTTPS connection of the program is verified against: the
// system store, plus the extra CA file of the settings when one is given.
// The HTTP client and `doctor` both take it from here, so that what doctor
// checks is what the requests use.
#pragma once

#include <string>

typedef void CURL;  // NOLINT(modernize-use-using): curl's own declaration

namespace vardo::native {

class TlsTrust {
 public:
  // The system store alone.
  TlsTrust() = default;
  // The system store plus the PEM certificates in `ca_file` (none when
  // empty). Throws std::runtime_error when the file cannot be read.
  explicit TlsTrust(const std::string& ca_file);

  bool has_extra() const { return !extra_pem_.empty(); }

  // Verification on (peer and host name) against this trust.
  void apply(CURL* handle) const;

 private:
  std::string extra_pem_;
};

}  // namespace vardo::native
