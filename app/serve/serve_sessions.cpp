// Login token, browser sessions and the comparisons that guard them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "app/serve/serve_sessions.hpp"
#include "hosts/common/files.hpp"
#include "hosts/common/memory_store.hpp"
#include "hosts/common/random.hpp"

namespace vardo::app::serve {

namespace {

constexpr std::size_t kTokenBytes = 32;

bool is_token(std::string_view text) {
  return text.size() >= 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string read_token(const std::filesystem::path& file, const std::string& what) {
  auto text = native::read_regular_file(file, 4096, native::Links::Refuse);
  if (!text) {
    throw std::runtime_error("cannot read the " + what + " file " + file.string() +
                             " (it must be a regular file, not a symbolic link)");
  }
  std::string token = std::move(*text);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  if (!is_token(token)) {
    throw std::runtime_error("the " + what + " file " + file.string() + " does not hold a " + what +
                             "; remove it to have a new one made");
  }
  return token;
}

std::string keep_or_create_token(const std::filesystem::path& file, const std::string& what = "login token") {
  std::string token = random_hex(kTokenBytes);
  // O_EXCL: two servers starting at once agree on the one that got there first.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "create " + file.string());
    // Made private again if someone widened it, but never through a symbolic
    // link: one planted there would have us change a file elsewhere.
    const int existing = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (existing < 0) {
      throw std::system_error(errno, std::generic_category(),
                              "open " + file.string() + (errno == ELOOP ? " (a symbolic link is not followed)" : ""));
    }
    struct stat st {};
    if (::fstat(existing, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) ::fchmod(existing, 0600);
    ::close(existing);
    return read_token(file, what);
  }
  const std::string text = token + "\n";
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int saved = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) {
    ::unlink(file.c_str());
    throw std::system_error(saved, std::generic_category(), "write " + file.string());
  }
  return token;
}

// A new token in place of the file's, never written through a symbolic link:
// a private temporary file renamed over the old one, so that a reader sees
// the old token or the new one, whole.
std::string replace_token(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    throw std::runtime_error(
        "the login token file " + file.string() +
        (S_ISLNK(st.st_mode) ? " is a symbolic link, which is not followed" : " is not a regular file"));
  }
  std::string token = random_hex(kTokenBytes);
  std::string temp = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600, made here and nowhere else
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "create a file in " + file.parent_path().string());
  const std::string text = token + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), file.c_str()) != 0) {
    const int cause = written ? errno : saved;
    ::unlink(temp.c_str());
    throw std::system_error(cause, std::generic_category(), "write " + file.string());
  }
  return token;
}

}  // namespace

std::string login_token(const std::filesystem::path& file, bool keep) {
  std::filesystem::create_directories(file.parent_path());
  return keep ? keep_or_create_token(file) : replace_token(file);
}

// Made by the first process (O_EXCL), then read by every later one, as a
// kept login token is.
std::string session_secret(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  return keep_or_create_token(file, "session secret");
}

// ---- MemorySessionStore ----

MemorySessionStore::MemorySessionStore(std::chrono::seconds idle, std::size_t max_sessions)
    : SessionStore(idle), max_sessions_(std::max<std::size_t>(1, max_sessions)) {}

void MemorySessionStore::drop_expired(std::chrono::steady_clock::time_point now) {
  std::erase_if(sessions_, [&](const auto& s) { return now - s->last_used > idle_; });
}

std::shared_ptr<BrowserSession> MemorySessionStore::create() {
  auto s = std::make_shared<BrowserSession>();
  s->id = random_hex(16);
  s->csrf = random_hex(16);
  s->session = std::make_unique<native::MemorySession>();
  const auto now = std::chrono::steady_clock::now();
  s->last_used = now;
  std::lock_guard guard(lock_);
  drop_expired(now);
  if (sessions_.size() >= max_sessions_) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(),
                                   [](const auto& a, const auto& b) { return a->last_used < b->last_used; });
    sessions_.erase(oldest);
  }
  sessions_.push_back(s);
  return s;
}

std::shared_ptr<BrowserSession> MemorySessionStore::find(std::string_view id) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard guard(lock_);
  drop_expired(now);
  // Every id is compared in full, so the time taken does not tell how much of
  // a guessed id was right.
  std::shared_ptr<BrowserSession> found;
  for (const auto& s : sessions_) {
    if (equal_secret(s->id, id)) found = s;
  }
  if (found) found->last_used = now;
  return found;
}

void MemorySessionStore::remove(std::string_view id) {
  std::lock_guard guard(lock_);
  std::erase_if(sessions_, [&](const auto& s) { return equal_secret(s->id, id); });
}

}  // namespace vardo::app::serve
