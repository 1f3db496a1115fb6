#include "hosts/posix/tls_trust.hpp"

#include <curl/curl.h>

#include <stdexcept>

#include "hosts/common/files.hpp"

namespace vardo::native {
namespace {

// The system trust store as a folder of certificates named by subject hash
// (what update-ca-certificates maintains).
constexpr const char* kSystemStore = "/etc/ssl/certs";

}  // namespace

TlsTrust::TlsTrust(const std::string& ca_file) {
  if (ca_file.empty()) return;
  auto pem = read_regular_file(ca_file);
  if (!pem) throw std::runtime_error("cannot read the CA file " + ca_file);
  extra_pem_ = std::move(*pem);
}

void TlsTrust::apply(CURL* handle) const {
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (extra_pem_.empty()) return;
  // The extra CA as a blob, which replaces curl's default CA file, and the
  // system store as its hashed folder, which is still consulted. Not the
  // system bundle inside the blob: curl copies and compares the whole blob
  // (about 200 KB) on every call while looking for a connection to reuse,
  // and parses it on every handshake.
  curl_blob blob{const_cast<char*>(extra_pem_.data()), extra_pem_.size(), CURL_BLOB_COPY};
  curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(handle, CURLOPT_CAPATH, kSystemStore);
}

}  // namespace vardo::native
