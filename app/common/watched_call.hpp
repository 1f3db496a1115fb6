// The services of one call, watched for what a front needs to know beside
// the result: whether an exchange with the cloud or the home site gave no
// usable answer, and when the stored file the call read last was written.
// `serve` says it in headers (X-Cloud-Answer, X-Stored-At), `call` in its
// exit status; both learn it here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/host.hpp"
#include "hosts/common/settings.hpp"

namespace vardo::app {

class WatchedCall : public Public, public Os {
 public:
  WatchedCall(Host inner, const native::Settings& settings) : inner_(std::move(inner)), settings_(settings) {}

  // `inner` with these services in place of its `public` and `os`.
  Host host();

  // An exchange of the call gave no usable answer: the post failed (no
  // connection, TLS refused, time-out, reset, an answer too large), or the
  // answer is not JSON (empty, an HTML page, plain text). Results the module
  // gives for "none" and for "no answer" can be the same; this tells them apart.
  bool no_answer() const { return !failure_.empty(); }
  // What went wrong with the first such exchange ("" when none did): the
  // host's error text, which names the URL and never a posted field.
  const std::string& failure() const { return failure_; }
  // When the stored data file the call read last (the module's caches,
  // data/...) was written, in Unix seconds.
  std::optional<std::int64_t> stored_at() const { return stored_at_; }

  std::string httpPost(const std::string& url, const Json& data) override;
  Json returnMsg(bool status, const std::string& msg) override { return inner_.public_->returnMsg(status, msg); }
  std::optional<std::string> readFile(const std::string& path) override;
  void writeFile(const std::string& path, const std::string& text) override { inner_.public_->writeFile(path, text); }
  void writeFileFrom(const std::string& path, const std::function<void(const TextPieces&)>& produce) override {
    inner_.public_->writeFileFrom(path, produce);
  }
  std::string get_panel_path() override { return inner_.public_->get_panel_path(); }
  std::string GetConfigValue(const std::string& key) override { return inner_.public_->GetConfigValue(key); }
  std::string format_date(const Json& times) override { return inner_.public_->format_date(times); }
  std::string get_error_info() override { return inner_.public_->get_error_info(); }
  std::string version() override { return inner_.public_->version(); }
  [[noreturn]] void raise_PanelError(const std::string& msg) override;

  bool exists(const std::string& path) override { return inner_.os->exists(path); }
  double now() override { return inner_.os->now(); }
  void print(std::string_view line) override { inner_.os->print(line); }

 private:
  void failed(std::string what) {
    if (failure_.empty()) failure_ = what.empty() ? std::string("the exchange failed") : std::move(what);
  }

  Host inner_;
  const native::Settings& settings_;
  std::string failure_;
  std::optional<std::int64_t> stored_at_;
};

}  // namespace vardo::app
