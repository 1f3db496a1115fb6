// What `serve --tls-cert` offers a client: only TLS 1.2 and 1.3 with AEAD
// ciphers (each case a real handshake by a GnuTLS client that offers nothing
// but the versions and suites named), and Strict-Transport-Security.
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>

#include "sandbox/tls.hpp"
#include "serve_fixture.hpp"

namespace vardo::testing {
namespace {

// Whether a client offering only `priorities` completes a handshake with
// 127.0.0.2:port (the certificate is not judged here: only what is agreed).
bool handshakes(std::uint16_t port, const char* priorities) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
  // A failed connect throws instead of returning false: four of the cases expect false, so an
  // unreachable server would otherwise pass for one that refuses the handshake.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect to serve");
  }
  gnutls_session_t session = nullptr;
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_certificate_allocate_credentials(&credentials);
  gnutls_init(&session, GNUTLS_CLIENT);
  const char* error_at = nullptr;
  // A priority string GnuTLS cannot parse throws for the same reason, since false would read as a
  // refusal by the server. On a syntax error, error_at points to the spot in the string.
  if (gnutls_priority_set_direct(session, priorities, &error_at) != GNUTLS_E_SUCCESS) {
    gnutls_deinit(session);
    gnutls_certificate_free_credentials(credentials);
    ::close(fd);
    throw std::runtime_error(std::string("the test's priority string is wrong at ") + (error_at ? error_at : "?"));
  }
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
  gnutls_transport_set_int(session, fd);
  // In milliseconds. When the 20 s run out, gnutls_handshake returns a fatal error, which ends the
  // loop below and counts as no agreement.
  gnutls_handshake_set_timeout(session, 20000);
  int rc = 0;
  // Non-fatal results, such as an interrupted call or a warning alert, leave the handshake
  // resumable, so it is called again until it succeeds or fails for good.
  do {
    rc = gnutls_handshake(session);
  } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
  // SHUT_WR sends the closing alert without waiting for the peer's own.
  if (rc == 0) gnutls_bye(session, GNUTLS_SHUT_WR);
  // The session holds a pointer to the credentials, so it goes first.
  gnutls_deinit(session);
  gnutls_certificate_free_credentials(credentials);
  ::close(fd);
  return rc == 0;
}

TEST(ServeTlsTest, OnlyTls12And13WithAeadSuitesAreAgreed) {
  ScratchDir dir;
  const sandbox::Certificates certs = sandbox::make_certificates({"127.0.0.2"});
  // Each temporary stream is flushed and closed at the end of its statement, so both PEM files are
  // complete before the server starts.
  std::ofstream(dir.path() / "cert.pem") << certs.cert_pem;
  std::ofstream(dir.path() / "key.pem") << certs.key_pem;
  std::filesystem::create_directories(dir.path() / "panel");
  ServeProcess server(
      {"serve", "--bind", "127.0.0.2", "--port", "0", "--panel", (dir.path() / "panel").string(), "--tls-cert",
       (dir.path() / "cert.pem").string(), "--tls-key", (dir.path() / "key.pem").string()},
      dir.path() / "stderr.txt");
  ASSERT_TRUE(server.running()) << server.errors();
  std::smatch m;
  const std::string url = server.printed("login URL");
  ASSERT_TRUE(std::regex_search(url, m, std::regex(R"(:(\d+)/)"))) << url;
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1].str()));

  struct Case {
    const char* name;
    const char* priorities;
    bool agreed;
  };
  // The TLS 1.0 and 1.1 cases add AES-128-CBC with SHA1, which those versions can use, so a
  // refusal comes from the version and not from a lack of suites.
  const Case cases[] = {
      {"TLS 1.3", "NORMAL:-VERS-ALL:+VERS-TLS1.3", true},
      {"TLS 1.2 with AES-GCM", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-GCM:-MAC-ALL:+AEAD", true},
      {"TLS 1.2 with ChaCha20-Poly1305", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+CHACHA20-POLY1305:-MAC-ALL:+AEAD",
       true},
      {"TLS 1.0", "NORMAL:-VERS-ALL:+VERS-TLS1.0:+AES-128-CBC:+SHA1", false},
      {"TLS 1.1", "NORMAL:-VERS-ALL:+VERS-TLS1.1:+AES-128-CBC:+SHA1", false},
      {"TLS 1.2 with CBC and SHA-1 only", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-CBC:-MAC-ALL:+SHA1",
       false},
      {"TLS 1.2 with CBC and SHA-256 only",
       "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-CBC:+AES-256-CBC:-MAC-ALL:+SHA256", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handshakes(port, c.priorities), c.agreed);
  }
  // And a browser that came over TLS is told to come back only that way.
  std::ofstream(dir.path() / "ca.pem") << certs.ca_pem;
  const HttpReply login = http({"GET", url, "", {}, "", (dir.path() / "ca.pem").string()});
  EXPECT_EQ(login.status, 303);
  EXPECT_EQ(login.headers.count("strict-transport-security"), 1U);
  // The count above does not stop the test, and at() would throw on a missing header.
  if (login.headers.count("strict-transport-security") == 1) {
    // 365 days of 86400 seconds; only the prefix is compared, so further directives may follow.
    EXPECT_TRUE(login.headers.at("strict-transport-security").starts_with("max-age=31536000"));
  }
  // The refused handshakes must not have ended the process, which then has to exit with 0 when
  // stopped.
  EXPECT_TRUE(server.running()) << server.errors();
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace vardo::testing
