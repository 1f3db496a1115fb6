// The trust every HTTPS connection of the Windows host is verified against:
// WinHTTP's own (the system store) when no extra CA file is given; with one,
// a chain engine of this program whose exclusive roots are the extra CA
// certificates together with the system's roots. Nothing is ever added to a
// machine or user store.
#pragma once

#include <windows.h>
// wincrypt.h needs the types of windows.h first.
#include <wincrypt.h>

#include <optional>
#include <string>

namespace vardo::native::windows {

class Trust {
 public:
  // The system store alone: WinHTTP verifies.
  Trust() = default;
  // The system store plus the PEM certificates in `ca_file` (none when
  // empty). Throws std::runtime_error when the file cannot be read or holds
  // no certificate.
  explicit Trust(const std::string& ca_file);
  ~Trust();
  Trust(const Trust&) = delete;
  Trust& operator=(const Trust&) = delete;

  // Whether the program verifies the server itself (an extra CA is given):
  // WinHTTP is then told to accept an unknown root, and every connection's
  // certificate must pass verify() before anything but the headers is sent.
  bool has_extra() const { return engine_ != nullptr; }

  // Nothing when `certificate` (the server's, with the chain it sent in its
  // store) chains to a trusted root without any error and is valid for
  // `host`; otherwise the reason.
  std::optional<std::string> verify(PCCERT_CONTEXT certificate, const std::string& host) const;

 private:
  HCERTSTORE roots_ = nullptr;
  HCERTCHAINENGINE engine_ = nullptr;
};

}  // namespace vardo::native::windows
