// A client of the sandbox cloud over real HTTPS, through libcurl the way the
// native host is one: the certificate verified against a given CA file, form
// bodies, one connection kept alive across sequential requests.
#pragma once

#include <curl/curl.h>

#include <string>
#include <utility>
#include <vector>

#include "codec/json.hpp"
#include "sandbox/sandbox.hpp"

namespace vardo::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

inline const std::string kServerId(64, 'a');

struct SandboxReply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string content_type;

  Json json() const { return Json::parse(body); }
};

class SandboxClient {
 public:
  explicit SandboxClient(std::string ca_file) : ca_(std::move(ca_file)), h_(curl_easy_init()) {}
  ~SandboxClient() { curl_easy_cleanup(h_); }
  SandboxClient(const SandboxClient&) = delete;
  SandboxClient& operator=(const SandboxClient&) = delete;

  SandboxReply post_raw(const std::string& url, const std::string& body, long timeout_ms = 10000) {
    SandboxReply r;
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_CAINFO, ca_.c_str());
    curl_easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
    r.code = curl_easy_perform(h_);
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    char* type = nullptr;
    curl_easy_getinfo(h_, CURLINFO_CONTENT_TYPE, &type);
    if (type) r.content_type = type;
    return r;
  }

  SandboxReply post(const std::string& url, const Fields& fields, long timeout_ms = 10000) {
    std::string body;
    for (const auto& [k, v] : fields) {
      char* ek = curl_easy_escape(h_, k.c_str(), static_cast<int>(k.size()));
      char* ev = curl_easy_escape(h_, v.c_str(), static_cast<int>(v.size()));
      body += (body.empty() ? "" : "&") + std::string(ek) + "=" + ev;
      curl_free(ek);
      curl_free(ev);
    }
    return post_raw(url, body, timeout_ms);
  }

  static std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }

 private:
  std::string ca_;
  CURL* h_;
};

// The envelope the module adds after its own fields, for `account`
// ({"uid", "access_key", ...}) or the sandbox's own.
inline Fields logged_in(const Json& account, Fields fields = {}) {
  fields.emplace_back("uid", account["uid"].dump());
  fields.emplace_back("serverid", kServerId);
  fields.emplace_back("access_key", account["access_key"].get<std::string>());
  fields.emplace_back("os", "Windows");
  return fields;
}

inline Fields logged_in(const sandbox::Sandbox& sb, Fields fields = {}) {
  return logged_in(sb.account_record(), std::move(fields));
}

inline Fields logged_out(Fields fields = {}) {
  fields.emplace_back("uid", "0");
  fields.emplace_back("serverid", "");
  fields.emplace_back("os", "Windows");
  return fields;
}

}  // namespace vardo::testing
