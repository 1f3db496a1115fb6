#include "hosts/windows/trust.hpp"

#include <cstddef>
#include <stdexcept>

#include "hosts/common/files.hpp"
#include "hosts/windows/wide.hpp"

namespace vardo::native::windows {
namespace {

// Adds every PEM certificate of `pem` to `store`; how many were added.
int add_pem_certificates(HCERTSTORE store, const std::string& pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  int added = 0;
  for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
    const std::size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + kEnd.size() - at);
    at = end + kEnd.size();
    DWORD size = 0;
    if (!::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                &size, nullptr, nullptr))
      continue;
    std::string der(size, '\0');
    if (!::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr))
      continue;
    if (::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), size,
                                           CERT_STORE_ADD_USE_EXISTING, nullptr))
      ++added;
  }
  return added;
}

// The chain status bits as words, for the error text.
std::string chain_problem(DWORD status) {
  if ((status & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0 || (status & CERT_TRUST_IS_PARTIAL_CHAIN) != 0)
    return "the certificate is not signed by a trusted CA";
  if ((status & CERT_TRUST_IS_NOT_TIME_VALID) != 0) return "the certificate is outside its validity dates";
  if ((status & CERT_TRUST_IS_REVOKED) != 0) return "the certificate is revoked";
  if ((status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) != 0) return "a signature in the chain is not valid";
  return "the certificate chain has errors (status 0x" + [&] {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(status));
    return std::string(hex);
  }() + ")";
}

}  // namespace

Trust::Trust(const std::string& ca_file) {
  if (ca_file.empty()) return;
  const auto pem = read_regular_file(std::filesystem::u8path(ca_file));
  if (!pem) throw std::runtime_error("cannot read the CA file " + ca_file);
  roots_ = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (roots_ == nullptr) throw std::runtime_error("cannot make a certificate store: " + error_text(::GetLastError()));
  if (add_pem_certificates(roots_, *pem) == 0) {
    ::CertCloseStore(roots_, 0);
    roots_ = nullptr;
    throw std::runtime_error("the CA file " + ca_file + " holds no PEM certificate");
  }
  // The system's roots join the extra CA: an exclusive root store is all the
  // engine trusts.
  if (HCERTSTORE system = ::CertOpenSystemStoreW(0, L"ROOT")) {
    for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(system, nullptr); c != nullptr;
         c = ::CertEnumCertificatesInStore(system, c))
      ::CertAddCertificateContextToStore(roots_, c, CERT_STORE_ADD_USE_EXISTING, nullptr);
    ::CertCloseStore(system, 0);
  }
  CERT_CHAIN_ENGINE_CONFIG config{};
  // The size up to dwExclusiveFlags (the Windows 7 form, with the exclusive
  // root): Windows takes it, and Wine refuses the size of newer headers.
  config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
  config.hExclusiveRoot = roots_;
  if (!::CertCreateCertificateChainEngine(&config, &engine_)) {
    const DWORD error = ::GetLastError();
    ::CertCloseStore(roots_, 0);
    roots_ = nullptr;
    throw std::runtime_error("cannot make a certificate chain engine: " + error_text(error));
  }
}

Trust::~Trust() {
  if (engine_ != nullptr) ::CertFreeCertificateChainEngine(engine_);
  if (roots_ != nullptr) ::CertCloseStore(roots_, 0);
}

std::optional<std::string> Trust::verify(PCCERT_CONTEXT certificate, const std::string& host) const {
  if (certificate == nullptr) return "the server sent no certificate";
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  static LPSTR kServerAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = kServerAuth;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!::CertGetCertificateChain(engine_, certificate, nullptr, certificate->hCertStore, &para, 0, nullptr, &chain))
    return "the certificate chain cannot be built: " + error_text(::GetLastError());
  std::optional<std::string> problem;
  // Wine can report a clean SSL policy for a partial chain: the chain's own
  // status must be clean too.
  if (chain->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR)
    problem = chain_problem(chain->TrustStatus.dwErrorStatus);
  if (!problem) {
    std::wstring name = widen(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = name.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
      problem = "the certificate cannot be checked: " + error_text(::GetLastError());
    } else if (status.dwError != 0) {
      problem = status.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH)
                    ? "the certificate is not valid for " + host
                    : "the certificate is refused: " + error_text(status.dwError);
    }
  }
  ::CertFreeCertificateChain(chain);
  return problem;
}

}  // namespace vardo::native::windows
