#include "fake_host.hpp"

#include <ctime>
#include <exception>
#include <typeinfo>

namespace vardo::fake {

std::optional<Json> FakeSession::get(const std::string& key) {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

// An absent key raises SessionKeyError, where FakeCache::remove records the key and carries on.
void FakeSession::remove(const std::string& key) {
  if (values.erase(key) == 0) throw SessionKeyError("session holds no key '" + key + "'");
}

Json FakeCache::get(const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? Json(nullptr) : it->second;
}

void FakeCache::remove(const std::string& key) {
  removed.push_back(key);
  values.erase(key);
}

FakeHost::FakeHost() = default;

void FakeHost::login(const Json& record) { files[user_path()] = record.dump(); }

Host FakeHost::host(bool with_session, bool with_cache) {
  Host h;
  h.public_ = this;
  h.os = this;
  h.files = this;
  h.plugin = this;
  h.session = with_session ? &session : nullptr;
  h.cache = with_cache ? &cache : nullptr;
  h.cloud.api = "https://cloud.test/api/";
  return h;
}

std::string FakeHost::httpPost(const std::string& url, const Json& data) {
  posts.push_back(Post{url, data});
  // The scripted queue goes before the responder, which is given the post just recorded. With
  // neither set, this default Fail stands and ends in the HttpError below.
  Answer next = Fail{"no answer scripted"};
  if (!answers.empty()) {
    next = answers.front();
    answers.pop_front();
  } else if (responder) {
    next = responder(posts.back());
  }
  if (const Fail* failure = std::get_if<Fail>(&next)) throw HttpError(url + ": " + failure->reason);
  return std::get<std::string>(next);
}

Json FakeHost::returnMsg(bool ok, const std::string& msg) { return status(ok, msg); }

std::optional<std::string> FakeHost::readFile(const std::string& path) {
  // Checked before files, so a path listed in both gives no text although exists() reports it.
  if (unreadable.count(path) != 0) return std::nullopt;
  auto it = files.find(path);
  if (it == files.end()) return std::nullopt;
  return it->second;
}

void FakeHost::writeFile(const std::string& path, const std::string& text) {
  // Throws before anything is recorded, so the old content stays and writes lists successful
  // writes only.
  if (failing_writes.count(path) != 0) throw std::runtime_error("disk full: " + path);
  writes.emplace_back(path, text);
  files[path] = text;
}

bool FakeHost::create_new(const std::string& path, const std::string& text) {
  creates.push_back(path);
  if (auto first = created_meanwhile.extract(path)) files[path] = first.mapped();
  if (failing_writes.contains(path)) throw std::runtime_error("disk full: " + path);
  if (failing_creates.contains(path)) throw std::runtime_error("no links here: " + path);
  if (exists(path)) return false;
  writes.emplace_back(path, text);
  files[path] = text;
  return true;
}

std::string FakeHost::GetConfigValue(const std::string& key) {
  config_reads.push_back(key);
  return key == "home" ? home : std::string();
}

std::string FakeHost::format_date(const Json& times) { return "date(" + integer_text(times) + ")"; }

std::string FakeHost::get_error_info() {
  try {
    // Rethrowing gives access to the text of the exception being handled. Outside a handler the
    // pointer is null and the last return is reached.
    if (auto current = std::current_exception()) std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  } catch (...) {
    return "error: unknown";
  }
  return "no error";
}

void FakeHost::raise_PanelError(const std::string& msg) { throw PanelError(msg); }

bool FakeHost::exists(const std::string& path) { return files.count(path) != 0 || unreadable.count(path) != 0; }

Json FakeHost::get_plugin_list(bool construct_arg, bool arg) {
  plugin_calls.emplace_back(construct_arg, arg);
  if (plugin_raises) throw std::runtime_error("plugin list failed");
  return nullptr;
}

Get get_of(std::initializer_list<std::pair<const char*, const char*>> values) {
  Get get = Get::empty();
  for (const auto& [name, value] : values) get.set(name, value);
  return get;
}

}  // namespace vardo::fake
