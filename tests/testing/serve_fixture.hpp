// `panelauth serve` run as a process for HTTP-level tests, and a small
// libcurl client that shows what a browser would get (of a forked serve or
// one in the test's own process).
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/json.hpp"
#include "file_text.hpp"
#include "scratch_dir.hpp"
#include "serve_process.hpp"

namespace vardo::testing {

struct HttpReply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names; the last of a name
  std::vector<std::string> cookies;            // every Set-Cookie
  Json json() const { return Json::parse(body); }
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  std::string cookie;                // "name=value"
  std::string ca_file;               // for https
};

// Makes one blocking exchange on a fresh libcurl handle, so no cookie or connection carries over
// between calls. Redirects are not followed, which lets a test see the redirect reply itself and
// its cookies. An HTTP error such as 404 is returned in status; only a failed transfer throws.
inline HttpReply http(const HttpRequest& request) {
  CURL* curl = curl_easy_init();
  HttpReply reply;
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // CURLOPT_CUSTOMREQUEST changes just the method word, so a body is sent for POST alone. libcurl
  // does not copy these bytes: request.body has to stay alive until the transfer ends. The
  // explicit size lets a body hold NUL bytes.
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (!request.cookie.empty()) curl_easy_setopt(curl, CURLOPT_COOKIE, request.cookie.c_str());
  if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Keeps libcurl from using signals for its timeouts, which would disturb a test process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  // The unary plus turns the lambda into a plain function pointer, which a variadic call like this
  // one needs. The callback must return the full byte count, or libcurl aborts the transfer.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
      });
  // The pointer type here must match the cast in the header callback: the whole reply, where the
  // body callback gets only the string.
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(
      curl, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
        auto* r = static_cast<HttpReply*>(out);
        std::string line(data, size * n);
        const auto colon = line.find(':');
        // libcurl passes one header line per call, the status line and the closing blank line
        // included. Those two normally hold no colon and are skipped. "Content-Type: text/html" is
        // stored as "content-type" with the value "text/html".
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          std::string value = line.substr(colon + 1);
          value.erase(0, value.find_first_not_of(' '));
          while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
          if (name == "set-cookie") r->cookies.push_back(value);
          r->headers[name] = value;
        }
        return size * n;
      });
  const CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Thrown only after the header list and the handle are freed, so a failed request leaks neither.
  if (rc != CURLE_OK) throw std::runtime_error(std::string("request failed: ") + curl_easy_strerror(rc));
  return reply;
}

// A client that writes exactly the bytes a test gives, as slowly as it
// likes, over a plain TCP connection to 127.0.0.1.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False once the server closed the connection (or reset it).
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
      // SIGPIPE that would end the test process. A partial send is normal, and the loop goes on
      // with the rest.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Whether the server has closed the connection, waiting at most `wait`.
  // What it sent before is kept in received().
  bool closed(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    // One deadline covers the whole call: with a wait of 100 ms, data arriving after 40 ms leaves
    // about 60 ms for the next poll.
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // Clamped at zero because poll takes a negative timeout as no limit. A wait of zero still
      // polls once, so a close that has already arrived is noticed.
      if (::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count()))) <= 0) return false;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      // Nothing to read after all, or interrupted by a signal: neither says the connection is
      // gone, so poll again.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // Zero is an orderly close, and a remaining error such as a reset counts as closed too.
      if (n <= 0) return true;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  const std::string& received() const { return received_; }

 private:
  int fd_;
  std::string received_;
};

// Percent-encodes the text, so "a b&c" becomes "a%20b%26c". The buffer belongs to libcurl and has
// to go back through curl_free.
inline std::string form_escape(const std::string& text) {
  char* escaped = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

// Joins the fields in the order given, repeated names included: a = "1 2" and b = "" give
// "a=1%202&b=".
inline std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += form_escape(name) + "=" + form_escape(value);
  }
  return body;
}

// The anti-forgery token a login hands to the page, once: in the fragment of
// the address the login URL sends it to ("/#csrf=TOKEN"), or in the answer
// to the login form. Empty when there is none.
inline std::string csrf_of_login(const HttpReply& login) {
  const auto location = login.headers.find("location");
  if (location != login.headers.end()) {
    const auto at = location->second.find("#csrf=");
    return at == std::string::npos ? "" : location->second.substr(at + 6);
  }
  try {
    const Json answer = login.json();
    return answer.is_object() && answer.contains("csrf") ? answer.at("csrf").get<std::string>() : "";
  } catch (const std::exception&) {
    return "";
  }
}

// A browser logged in to a running serve: the login URL followed, the session
// cookie and the anti-forgery token taken (left empty when refused).
struct LoggedIn {
  std::string origin;
  std::string cookie;
  std::string csrf;

  // GET of one of the session's routes (/api/session), with its token.
  HttpReply get(const std::string& path) const {
    return http({"GET", origin + path, "", {"X-CSRF-Token: " + csrf}, cookie, ""});
  }

  HttpReply call(const std::string& operation, const std::string& body = "") const {
    return http({"POST",
                 origin + "/api/op/" + operation,
                 body,
                 {"X-CSRF-Token: " + csrf, "Content-Type: application/x-www-form-urlencoded"},
                 cookie,
                 ""});
  }
};

inline LoggedIn log_in_browser(const ServeProcess& server) {
  LoggedIn b;
  const std::string login_url = server.printed("login URL");
  b.origin = login_url.substr(0, login_url.find("/login"));
  const HttpReply login = http({"GET", login_url, "", {}, "", ""});
  if (login.cookies.size() != 1) return b;
  b.cookie = login.cookies[0].substr(0, login.cookies[0].find(';'));
  b.csrf = csrf_of_login(login);
  return b;
}

}  // namespace vardo::testing
