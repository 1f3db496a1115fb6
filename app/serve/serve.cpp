// `panelauth serve`: start-up checks, the sandbox set-up, the login token,
// and the wait for a signal to stop.
#include "app/serve/serve.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "api/cloud.hpp"
#include "app/cli/call.hpp"
#include "app/demo/demo.hpp"
#include "app/doctor/doctor.hpp"
#include "app/serve/serve_config.hpp"
#include "app/serve/serve_http.hpp"
#include "app/serve/serve_log.hpp"
#include "app/serve/serve_redis.hpp"
#include "app/serve/serve_sessions.hpp"
#include "hosts/common/files.hpp"
#include "hosts/common/memory_store.hpp"
#include "hosts/common/native_host.hpp"
#include "hosts/common/temp_dir.hpp"
#include "hosts/redis/redis_store.hpp"
#include "sandbox/panel.hpp"

namespace vardo::app {

namespace fs = std::filesystem;

std::chrono::seconds parse_idle(const std::string& text) {
  std::size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    throw std::invalid_argument("--session-idle takes seconds or a number with s, m or h, not '" + text + "'");
  }
  const std::string unit = text.substr(used);
  long long scale = 0;
  if (unit.empty() || unit == "s") scale = 1;
  if (unit == "m") scale = 60;
  if (unit == "h") scale = 3600;
  if (scale == 0 || value <= 0 || value > 7LL * 24 * 3600) {
    throw std::invalid_argument("--session-idle takes seconds or a number with s, m or h (up to a week), not '" + text +
                                "'");
  }
  return std::chrono::seconds(value * scale);
}

namespace {

std::string read_pem(const std::string& path, const char* flag) {
  auto text = native::read_regular_file(path);
  if (!text)
    throw std::runtime_error(std::string("cannot read ") + flag + " " + path + " (a regular file of at most 64 MiB)");
  return *text;
}

// Whether standard output is the systemd journal (a service's), as systemd
// tells its services: JOURNAL_STREAM holds the device and inode of the stream.
bool standard_output_is_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat info {};
  if (stream == nullptr || ::fstat(STDOUT_FILENO, &info) != 0) return false;
  return std::string(stream) == std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// The log file, opened for appending as --session and --cache files are
// read: a symbolic link in its place is refused (in a shared folder another
// user may plant one to a file of ours), and so is anything but a regular
// file (a FIFO would hang the start). A new file is readable by its owner only.
class LogFile {
 public:
  explicit LogFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
      const int error = errno;
      throw std::runtime_error("cannot open the log file " + path + ": " +
                               (error == ELOOP   ? std::string("a symbolic link is not followed")
                                : error == ENXIO ? std::string("not a regular file")
                                                 : std::generic_category().message(error)));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      ::close(fd);
      throw std::runtime_error("cannot open the log file " + path + ": not a regular file");
    }
    ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);  // writes wait again, as a file's do
    buffer_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out | std::ios::app);
    stream_ = std::make_unique<std::ostream>(buffer_.get());
  }
  std::ostream& stream() { return *stream_; }

 private:
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer_;  // closes the file
  std::unique_ptr<std::ostream> stream_;
};

// A kept token is adopted only from a file that is this user's alone: one
// that another user wrote, or can still write, would let them choose it.
void require_own_token_file(const fs::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) return;  // none yet: made here, private
  std::string why;
  if (S_ISLNK(info.st_mode)) {
    why = "is a symbolic link, which is not followed";
  } else if (!S_ISREG(info.st_mode)) {
    why = "is not a regular file";
  } else if (info.st_uid != ::geteuid()) {
    why = "belongs to user " + std::to_string(info.st_uid) + ", not to the user serving";
  } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "can be written by other users";
  }
  if (!why.empty()) {
    throw std::runtime_error("the login token file " + file.string() + " " + why +
                             ": its token is not kept (remove the file to have a new one made)");
  }
}

}  // namespace

std::vector<serve::StartNotice> serve::start_notices(const native::Settings& settings) {
  std::vector<StartNotice> out;
  if (settings.cloud_api == kDefaultCloudApiRoot) {
    out.push_back({"cloud", settings.cloud_api,
                   "notice: the cloud address is the placeholder " + settings.cloud_api +
                       " (not configured): every store request will fail; set --cloud or VARDO_CLOUD"});
  }
  const fs::path record = settings.panel_dir / "data" / "userInfo.json";
  std::error_code ec;
  if (!fs::exists(record, ec)) {
    out.push_back({"account", record.string(),
                   "notice: the panel has no account record (" + record.string() +
                       "): log in to the vendor account in the panel; the store is shown as not logged in"});
  } else if (const DoctorCheck check = account_record_check(settings); check.status == "FAIL") {
    out.push_back({"account_unusable", record.string(),
                   "notice: the account record cannot be used: " + check.detail + "; " + check.advice});
  }
  return out;
}

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VARDO_SERVE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VARDO_SERVE_SANITIZED 1
#endif
#endif

// The stack of every thread made from here on. The default follows the
// stack limit (8 MiB, often more), and serve makes some forty threads: under
// a memory limit their address space would be most of what it may take. An
// operation needs far less (JSON nests at most 1000 deep). Left as it is
// under the sanitizers, whose frames are larger.
void size_thread_stacks() {
#ifndef VARDO_SERVE_SANITIZED
  constexpr std::size_t kStack = std::size_t{2} << 20;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return;
  std::size_t size = 0;
  if (pthread_attr_getstacksize(&attr, &size) == 0 && (size == 0 || size > kStack) &&
      pthread_attr_setstacksize(&attr, kStack) == 0) {
    pthread_setattr_default_np(&attr);
  }
  pthread_attr_destroy(&attr);
#endif
}

// Who to be to Redis: never from the command line, where every local user
// sees it; the password from its file or the environment.
serve::RedisLogin redis_login_of(const ServeOptions& options) {
  serve::RedisLogin login;
  // NOLINTBEGIN(concurrency-mt-unsafe): read once at start-up; nothing here changes the environment
  const char* user = std::getenv("VARDO_REDIS_USER");
  const char* password = std::getenv("VARDO_REDIS_PASSWORD");
  // NOLINTEND(concurrency-mt-unsafe)
  login.user = !options.redis_user.empty() ? options.redis_user : user != nullptr ? user : "";
  if (!options.redis_password_file.empty()) {
    login.password = serve::read_password_file(options.redis_password_file);
    login.source = "the password file " + options.redis_password_file;
  } else if (password != nullptr) {
    login.password = password;
  }
  if (!login.user.empty() && login.password.empty()) {
    throw std::invalid_argument("the Redis user " + login.user +
                                " needs its password: --redis-password-file FILE or VARDO_REDIS_PASSWORD");
  }
  return login;
}

// What the command line asks for, checked before anything is made.
struct StartPlan {
  bool tls = false;
  std::optional<native::RedisAddress> redis_address;
  serve::RedisLogin redis_login;
};

// The options checked against each other and the panel folder: nothing when
// they are not safe or cannot be used, the reason on `err` (a usage error).
std::optional<StartPlan> checked_plan(const ServeOptions& options, const native::Settings& settings,
                                      std::ostream& err) {
  if (options.tls_cert.empty() != options.tls_key.empty()) {
    err << "panelauth serve: --tls-cert and --tls-key go together\n";
    return std::nullopt;
  }
  StartPlan plan;
  plan.tls = !options.tls_cert.empty();
  if (!options.redis_url.empty()) {
    try {
      plan.redis_address = native::RedisAddress::parse(options.redis_url);
      plan.redis_login = redis_login_of(options);
    } catch (const std::invalid_argument& e) {
      err << "panelauth serve: " << e.what() << "\n";
      return std::nullopt;
    } catch (const std::runtime_error& e) {
      err << "panelauth serve: " << e.what() << "\n";
      return std::nullopt;
    }
  }
  if (options.bind != "127.0.0.1" && !plan.tls) {
    err << "panelauth serve: refusing to listen on " << options.bind
        << " without TLS: the session cookie and the store would travel in clear text. Give --tls-cert and "
           "--tls-key, or keep the default address 127.0.0.1\n";
    return std::nullopt;
  }
  // A panel folder that is not there is a mistake to name, not one to make:
  // serve would otherwise start on an empty panel with no account.
  std::error_code missing;
  if (!options.sandbox && !fs::is_directory(settings.panel_dir, missing)) {
    err << "panelauth serve: the panel folder " << settings.panel_dir.string()
        << " does not exist: give the panel's folder with --panel DIR or VARDO_PANEL\n";
    return std::nullopt;
  }
  std::error_code ec;
  if (options.sandbox && options.panel_given && fs::exists(settings.panel_dir, ec) &&
      !fs::is_empty(settings.panel_dir, ec)) {
    err << "panelauth serve: with --sandbox, --panel must name an empty folder (" << settings.panel_dir.string()
        << " is not empty); the demo account must not replace a real one\n";
    return std::nullopt;
  }
  return plan;
}

// With --sandbox, the demo panel: the folder given with --panel (empty or
// not there yet, as checked), otherwise a fresh temporary one.
void make_demo_panel(const ServeOptions& options, const native::Settings& settings, std::optional<DemoPanel>& demo) {
  if (!options.sandbox) return;
  if (options.panel_given) {
    demo.emplace(settings.panel_dir);
  } else {
    demo.emplace();
  }
}

// The listener's settings and limits, and its certificate when it serves HTTPS.
serve::ServerConfig server_config(const ServeOptions& options, bool tls) {
  serve::ServerConfig config;
  config.bind = options.bind;
  config.port = options.port;
  config.allow_hosts = options.allow_hosts;
  config.sandbox = options.sandbox;
  config.header_timeout_s = options.header_timeout_s;
  config.body_timeout_s = options.body_timeout_s;
  config.max_connections = options.max_connections;
  if (tls) {
    config.tls_cert_pem = read_pem(options.tls_cert, "--tls-cert");
    config.tls_key_pem = read_pem(options.tls_key, "--tls-key");
  }
  return config;
}

// Blocked before any thread starts, so every thread inherits the mask and
// the signals arrive only at wait_for_stop. The mask stays: the process
// ends when serve returns.
sigset_t block_stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// With --sandbox, the cloud in this process, logged in on the demo panel;
// the settings then point at both.
std::unique_ptr<sandbox::Sandbox> start_sandbox_cloud(const ServeOptions& options, native::Settings& settings,
                                                      const std::optional<DemoPanel>& demo) {
  if (!options.sandbox) return nullptr;
  sandbox::Options cloud_options;
  cloud_options.pay_after_polls = options.pay_after_polls;
  auto cloud = std::make_unique<sandbox::Sandbox>(cloud_options);
  cloud->start();
  sandbox::log_in_panel(*cloud, demo->dir());
  sandbox::point_at(settings, *cloud, demo->dir());
  return cloud;
}

struct LoginToken {
  fs::path file;
  std::string token;
};

// A new token at every start: a login URL seen before (in a browser's
// history, or by whoever held the port while serve was down) opens nothing.
LoginToken make_login_token(const ServeOptions& options, const native::Settings& settings) {
  LoginToken login;
  login.file = settings.panel_dir / "data" / "panelauth_serve.token";
  native::create_private_folders(login.file.parent_path());
  native::require_safe_folder(login.file.parent_path(), login.file.filename().string());
  if (options.keep_token) require_own_token_file(login.file);
  login.token = serve::login_token(login.file, options.keep_token);
  return login;
}

// Where browser sessions and the cache are kept: in this process, or in
// Redis, shared by every serve that uses it.
struct Stores {
  std::unique_ptr<Cache> cache;
  std::unique_ptr<serve::SessionStore> sessions;
};

Stores open_stores(const ServeOptions& options, const StartPlan& plan, const native::Settings& settings) {
  Stores stores;
  if (plan.redis_address) {
    // The key of what serve keeps in Redis, which Redis never sees; beside
    // the login token, shared by the processes that share the panel.
    const std::string secret = serve::session_secret(settings.panel_dir / "data" / "panelauth_serve.secret");
    auto redis = serve::connect_redis(*plan.redis_address, plan.redis_login);
    stores.cache =
        std::make_unique<native::RedisCache>(redis, options.redis_prefix, std::make_shared<serve::SecretSeal>(secret));
    stores.sessions =
        std::make_unique<serve::RedisSessionStore>(redis, options.redis_prefix, options.session_idle, secret);
  } else {
    stores.cache = std::make_unique<native::MemoryCache>();
    stores.sessions = std::make_unique<serve::MemorySessionStore>(options.session_idle);
  }
  return stores;
}

// Where serve listens and how to log in, in the log first (whoever acts on
// the login URL finds the notices there), then on `out`.
void announce(const std::string& origin, const ServeOptions& options, const StartPlan& plan,
              const native::Settings& settings, const sandbox::Sandbox* cloud, const LoginToken& login,
              const std::vector<serve::StartNotice>& notices, serve::AccessLog& log, std::ostream& out) {
  log.note("serving " + origin + (cloud != nullptr ? " against the sandbox cloud" : "") +
           (plan.redis_address ? ", sessions in " + plan.redis_address->describe() : ""));
  for (const auto& notice : notices) log.note(notice.log);
  out << "panelauth serve: listening on " << origin << "/\n";
  if (cloud != nullptr) {
    out << "sandbox cloud:   " << cloud->api_root() << "  (control: " << cloud->home() << "/sandbox/, CA file "
        << cloud->ca_file() << ")\n"
        << "demo panel:      " << settings.panel_dir.string() << "\n";
  } else {
    out << "panel folder:    " << settings.panel_dir.string() << "\n";
  }
  if (plan.redis_address) {
    out << "sessions:        " << plan.redis_address->describe() << " (keys " << options.redis_prefix << "*)\n";
  }
  if (&out == &std::cout && standard_output_is_journal()) {
    // The journal is kept and read by others than the operator: the token
    // stays in its private file.
    out << "login URL:       " << origin << "/login?token=TOKEN, TOKEN being the content of " << login.file.string()
        << " (readable by this user only)\n";
  } else {
    out << "login URL:       " << origin << "/login?token=" << login.token << "\n";
  }
  out << "press Ctrl+C to stop" << std::endl;
}

// Until SIGINT or SIGTERM. A second signal while requests finish means:
// stop now. (Without a thread for it, the stop waits for its grace time.)
void wait_for_stop(const sigset_t& signals, serve::AccessLog& log) {
  int sig = 0;
  sigwait(&signals, &sig);
  log.note(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
  try {
    std::thread([signals] {
      int again = 0;
      sigwait(&signals, &again);
      std::_Exit(1);
    }).detach();
  } catch (const std::system_error&) {
  }
}

// No new connections; the requests in progress finish, each within the
// time an operation may wait on the cloud.
void stop(serve::Server& server, sandbox::Sandbox* cloud, const native::Settings& settings, serve::AccessLog& log) {
  const auto grace = std::chrono::duration_cast<std::chrono::seconds>(settings.timeout) + std::chrono::seconds(5);
  server.shutdown(grace);
  if (cloud != nullptr) cloud->stop();
  log.note("stopped");
}

int serve_until_stopped(const ServeOptions& options, const native::Settings& base, std::ostream& out,
                        std::ostream& err) {
  const std::optional<StartPlan> plan = checked_plan(options, base, err);
  if (!plan) return kExitUsage;
  native::Settings settings = base;
  std::optional<DemoPanel> demo;
  make_demo_panel(options, settings, demo);
  serve::ServerConfig config = server_config(options, plan->tls);
  const sigset_t signals = block_stop_signals();
  const std::unique_ptr<sandbox::Sandbox> cloud = start_sandbox_cloud(options, settings, demo);
  const LoginToken login = make_login_token(options, settings);

  std::optional<LogFile> log_file;
  if (!options.log_file.empty()) log_file.emplace(options.log_file);
  serve::Redactor redact(settings.panel_dir / "data" / "userInfo.json");
  serve::AccessLog log(log_file ? log_file->stream() : std::cerr, redact);
  serve::ModuleOutput module_buffer(log);
  std::ostream module_out(&module_buffer);
  native::NativeHost host(settings, module_out);
  const Stores stores = open_stores(options, *plan, settings);
  host.bind_cache(stores.cache.get());

  // After the sandbox has pointed the settings at itself: it has an account and a real address.
  config.notices = serve::start_notices(settings);
  serve::Server server(config, host, *stores.sessions, log, redact, login.token);
  server.start();
  announce(server.origin(), options, *plan, settings, cloud.get(), login, config.notices, log, out);
  wait_for_stop(signals, log);
  stop(server, cloud.get(), settings, log);
  return 0;
}

}  // namespace

int run_serve(const ServeOptions& options, const native::Settings& base, std::ostream& out, std::ostream& err) {
  size_thread_stacks();
  try {
    return serve_until_stopped(options, base, out, err);
  } catch (const std::bad_alloc&) {
    err << "panelauth serve: not enough memory to run (is the process's memory limited, ulimit -v?)\n";
    return 1;
  }
}

}  // namespace vardo::app
