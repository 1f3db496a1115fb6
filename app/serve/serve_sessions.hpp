// The browser sessions of the web front and the secrets that guard them:
// the login token, the session secret, equality that takes the same time.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/session.hpp"
#include "hosts/common/random.hpp"

namespace vardo::app::serve {

using native::equal_secret;
using native::random_hex;

// The login token of this run, kept in `file` with mode 0600 for the
// operator, never read or written through a symbolic link. A new one (256
// bits) replaces the file's at every start; with `keep`, the one in the file
// is used (made when there is none; the mode narrowed to 0600 if wider).
// Throws std::runtime_error (or std::system_error) when the file cannot be
// made or holds no token.
std::string login_token(const std::filesystem::path& file, bool keep);

// The secret that keys what serve keeps in Redis, kept like the login token
// (mode 0600, never through a symbolic link) but made once: the processes
// that share a panel folder share it, and so their sessions. Throws as
// login_token() does.
std::string session_secret(const std::filesystem::path& file);

struct BrowserSession {
  std::string id;                    // the cookie value
  std::string csrf;                  // the anti-forgery token the page sends back in X-CSRF-Token
  std::unique_ptr<Session> session;  // the module's map for this browser
  std::chrono::steady_clock::time_point last_used;
};

// Where browser sessions live. Thread-safe. A session unused for longer than
// the idle time is gone.
class SessionStore {
 public:
  explicit SessionStore(std::chrono::seconds idle) : idle_(idle) {}
  virtual ~SessionStore() = default;
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  virtual std::shared_ptr<BrowserSession> create() = 0;
  // The live session with this id, marked as used now; null otherwise.
  virtual std::shared_ptr<BrowserSession> find(std::string_view id) = 0;
  virtual void remove(std::string_view id) = 0;
  std::chrono::seconds idle() const { return idle_; }

 protected:
  const std::chrono::seconds idle_;
};

// In this process (the default). When more than `max_sessions` are open, the
// longest unused is dropped.
class MemorySessionStore final : public SessionStore {
 public:
  explicit MemorySessionStore(std::chrono::seconds idle, std::size_t max_sessions = 256);
  std::shared_ptr<BrowserSession> create() override;
  std::shared_ptr<BrowserSession> find(std::string_view id) override;
  void remove(std::string_view id) override;

 private:
  void drop_expired(std::chrono::steady_clock::time_point now);

  std::size_t max_sessions_;
  std::mutex lock_;
  std::vector<std::shared_ptr<BrowserSession>> sessions_;
};

}  // namespace vardo::app::serve
