#include "app/common/watched_call.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <string_view>

namespace vardo::app {

namespace {

// Whether a text can be a JSON document, by its first and last characters
// once white space is trimmed as the lenient transport trims it: an empty
// body, an HTML page or a plain word cannot. A text that passes is the
// module's to decode; this costs nothing for an answer of megabytes.
bool looks_like_json(std::string_view text) {
  const std::string_view t = strip_unicode_space_view(text);
  if (t.empty()) return false;
  const auto starts = [](char c) {
    return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
  };
  const auto ends = [](char c) {
    return c == '}' || c == ']' || c == '"' || (c >= '0' && c <= '9') || c == 'e' || c == 'l';
  };
  return starts(t.front()) && ends(t.back());
}

}  // namespace

Host WatchedCall::host() {
  Host h = inner_;
  h.public_ = this;
  h.os = this;
  return h;
}

std::string WatchedCall::httpPost(const std::string& url, const Json& data) {
  std::string answer;
  try {
    answer = inner_.public_->httpPost(url, data);
  } catch (const std::exception& e) {
    failed(e.what());
    throw;
  } catch (...) {
    failed("");
    throw;
  }
  if (!looks_like_json(answer)) failed(url + " answered with something other than JSON");
  return answer;
}

std::optional<std::string> WatchedCall::readFile(const std::string& path) {
  auto text = inner_.public_->readFile(path);
  // The caches are the files the module names by relative paths.
  if (text && !path.empty() && path.front() != '/') {
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(settings_.resolve(path), ec);
    if (!ec) {
      const auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
      stored_at_ = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    }
  }
  return text;
}

void WatchedCall::raise_PanelError(const std::string& msg) {
  inner_.public_->raise_PanelError(msg);
  throw PanelError(msg);  // not reached: the host's raises
}

}  // namespace vardo::app
