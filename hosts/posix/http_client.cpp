#include "hosts/common/http_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "api/public.hpp"
#include "hosts/common/http_common.hpp"
#include "hosts/posix/curl_library.hpp"
#include "hosts/posix/network.hpp"
#include "hosts/posix/tls_trust.hpp"

// Why a POST is never sent twice
// ------------------------------
// libcurl 7.88 retries a request by itself when a *reused* connection turns
// out dead before one byte of the answer arrived: it closes the connection
// and sends the request again on a fresh one. That is right when the stale
// connection was closed before the request went out, but it also happens
// when the whole request was written and the server closed without answering,
// and then the server may already have acted on it (an order created). As
// observed with 7.88.1, a plain CURLOPT_POSTFIELDS post then reaches the
// server twice ("Connection died, retrying a fresh connect").
// Every attempt, the first and any retry, passes curl's pre-request callback
// on its connection just before the request is written, so two guards refuse
// a second attempt within one call:
//  - the pre-request callback: a second attempt is aborted before it writes;
//  - the open-socket callback: a new connection opened after the first
//    attempt began is refused, so a retry fails before it even connects.
// The call then fails with HttpError, which the module treats like any lost
// answer. A connection that curl finds closed *before* sending (the server's
// idle close already arrived) is simply replaced: it is dropped while looking
// for a connection, before any attempt, so nothing was sent on it.
// tests/unit/native_http_test.cpp shows both cases against a loopback server.
//
// Why names are looked up before curl sees the request
// ---------------------------------------------------
// libcurl's threaded resolver stops waiting at the connect time-out, but
// curl 7.88 then joins the lookup thread before the call returns, so a name
// server that never answers holds every call for the resolver's own time-out
// (20 s and more), and each serve thread with it. The names a request needs
// (network.hpp: names_to_resolve) are therefore looked up first by the shared
// resolver, which gives up at the call's deadline and runs one lookup per
// name however many calls wait for it; its answers are handed to curl as
// CURLOPT_RESOLVE entries, so curl starts no lookup of its own. Should curl
// still look something up, CURLOPT_QUICK_EXIT lets it leave the thread
// behind instead of waiting for it.
//
// The body is handed over as CURLOPT_POSTFIELDS rather than through a read
// callback: curl then writes a small request (headers and body) in one send,
// one TLS record, where a read callback costs a second send, and on the
// server a second wake-up and read, for every call.

namespace vardo::native {
namespace {

// What one call hands to curl's callbacks.
struct Transfer {
  int attempts = 0;  // requests curl set out to write in this call
  std::string answer;
  std::size_t cap = 0;
  bool too_large = false;
  bool resend_refused = false;
  bool out_of_memory = false;  // the answer could not be kept: thrown once curl is out of the way
  CURL* handle = nullptr;
};

constexpr std::size_t kKeptBodyBytes = std::size_t{64} << 10;

// An easy handle with what its callbacks and options point to, for the
// handle's whole life: the pointers are given to curl once, when the handle
// is made, and each request only sets what changes (its body, and its URL
// and pinned names when they differ from the last request's).
struct Handle {
  CURL* curl = nullptr;
  Transfer transfer;
  std::array<char, CURL_ERROR_SIZE> error_text{};
  std::string body;
  std::string url;          // the URL curl holds
  std::string pinned_text;  // the CURLOPT_RESOLVE entries of `pinned`, joined
  curl_slist* pinned = nullptr;
  bool direct = false;  // CURLOPT_PROXY is "": no proxy, the environment not read

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
    curl_slist_free_all(pinned);
  }
};

int on_prerequest(void* user, char* /*conn_primary_ip*/, char* /*conn_local_ip*/, int /*conn_primary_port*/,
                  int /*conn_local_port*/) {
  auto* t = static_cast<Transfer*>(user);
  if (++t->attempts == 1) return CURL_PREREQFUNC_OK;
  t->resend_refused = true;
  return CURL_PREREQFUNC_ABORT;
}

curl_socket_t on_open_socket(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (t->attempts > 0) {
    t->resend_refused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (n > t->cap - t->answer.size()) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  // Nothing may unwind through libcurl: a failed allocation aborts the transfer.
  try {
    if (t->answer.empty()) {
      // A stated length is taken at its word, within the cap: the answer is
      // kept in one buffer (with the decoder's padding) instead of one that
      // doubles as it grows, which for a catalogue of megabytes would hold two
      // copies at once.
      curl_off_t length = -1;
      if (curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
          static_cast<std::size_t>(length) <= t->cap)
        t->answer.reserve(static_cast<std::size_t>(length) + kJsonPadding);
    }
    t->answer.append(data, n);
  } catch (const std::bad_alloc&) {
    t->out_of_memory = true;
    return 0;
  }
  return n;
}

// The content encodings this libcurl decodes, in the order curl itself lists
// them for CURLOPT_ACCEPT_ENCODING ""; empty when it decodes none.
const std::string& accepted_encodings() {
  static const std::string names = [] {
    std::string list;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr) return list;
    const auto add = [&list](const char* name) { list += list.empty() ? name : std::string(", ") + name; };
    if ((info->features & CURL_VERSION_LIBZ) != 0) {
      add("deflate");
      add("gzip");
    }
    if ((info->features & CURL_VERSION_BROTLI) != 0) add("br");
    if ((info->features & CURL_VERSION_ZSTD) != 0) add("zstd");
    return list;
  }();
  return names;
}

}  // namespace

struct HttpClient::Impl {
  Settings settings;
  TlsTrust trust;
  curl_slist* headers = nullptr;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  std::mutex pool_lock;
  std::vector<std::unique_ptr<Handle>> idle;

  std::mutex start_lock;
  std::atomic<bool> started{false};

  explicit Impl(const Settings& s) : settings(s), trust(s.ca_file) {}

  // libcurl's part, made by the first request (curl_library.hpp: a client
  // that never sends does not load libcurl). A failure is not kept: the next
  // request tries again, and a part made before the failure is not made twice.
  void start() {
    if (started.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> guard(start_lock);
    if (started.load(std::memory_order_relaxed)) return;
    require_curl();
    if (headers == nullptr) {
      // Constant headers go in curl's list of our own: given by option,
      // curl would write the user agent and the accepted encodings anew
      // with its printf on every request. The content type is curl's own
      // for a POSTFIELDS body (application/x-www-form-urlencoded). No
      // "Expect: 100-continue" round trip for larger bodies.
      curl_slist* list = nullptr;
      for (const std::string& line : header_lines(settings)) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) {
          curl_slist_free_all(list);
          throw std::bad_alloc();
        }
        list = grown;
      }
      headers = list;
    }
    if (share == nullptr) {
      // New handles resume TLS sessions and reuse DNS answers of the others.
      CURLSH* made = curl_share_init();
      if (made == nullptr) throw std::bad_alloc();
      curl_share_setopt(made, CURLSHOPT_LOCKFUNC, &Impl::lock);
      curl_share_setopt(made, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
      curl_share_setopt(made, CURLSHOPT_USERDATA, this);
      curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      share = made;
    }
    started.store(true, std::memory_order_release);
  }

  ~Impl() {
    idle.clear();  // the handles leave the share before it goes
    if (share != nullptr) curl_share_cleanup(share);
    if (headers != nullptr) curl_slist_free_all(headers);
  }

  static void lock(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL* /*handle*/, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
  }

  std::unique_ptr<Handle> make_handle() const {
    auto made = std::make_unique<Handle>();
    CURL* h = curl_easy_init();
    if (h == nullptr) throw HttpError("cannot create an HTTP handle");
    made->curl = h;
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    // Every request carries the access key: never in clear text.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, settings.allow_plain_http ? "http,https" : "https");
    trust.apply(h);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.max_answer_bytes));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    // A connection idle for longer than this is not reused: servers close
    // idle connections after a few seconds (5 s is common), and one closing
    // just as a request goes out is the one case that fails a call (see the
    // top of this file). Calls in quick succession still share a connection.
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 4L);
    // Compressed answers are taken and decoded: the option turns curl's
    // decoding on, and the header of our own list (which curl then sends
    // instead of its own) names what this libcurl decodes.
    if (!accepted_encodings().empty()) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // Redirects are not followed: a redirected POST would be re-sent
    // elsewhere; the module sees the redirect page as an undecodable answer.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prerequest);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    // What these point to lives as long as the handle.
    made->transfer.handle = h;
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &made->transfer);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &made->transfer);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &made->transfer);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, made->error_text.data());
    return made;
  }

  std::unique_ptr<Handle> acquire() {
    {
      std::lock_guard<std::mutex> guard(pool_lock);
      if (!idle.empty()) {
        std::unique_ptr<Handle> h = std::move(idle.back());  // the most recently used: its connection is warmest
        idle.pop_back();
        return h;
      }
    }
    return make_handle();
  }

  void release(std::unique_ptr<Handle> h) {
    std::lock_guard<std::mutex> guard(pool_lock);
    idle.push_back(std::move(h));
  }
};

HttpClient::HttpClient(const Settings& settings) : impl_(std::make_unique<Impl>(settings)) {}

std::vector<std::string> HttpClient::header_lines(const Settings& settings) {
  require_curl();
  std::vector<std::string> lines = {"Expect:", "User-Agent: panelauth/" + settings.version};
  if (!accepted_encodings().empty()) lines.push_back("Accept-Encoding: " + accepted_encodings());
  return lines;
}

HttpClient::~HttpClient() = default;

namespace {

// The CURLOPT_RESOLVE entries for the names `url` needs, found by the shared
// resolver before `deadline`, one text per entry. Throws ResolveError.
std::vector<std::string> pinned_entries(const std::string& url, std::chrono::steady_clock::time_point deadline,
                                        bool& no_proxy_set) {
  std::vector<std::string> entries;
  for (const Endpoint& name : names_to_resolve(url, &no_proxy_set)) {
    std::string entry = "+" + name.host + ":" + name.port + ":";
    bool first = true;
    for (const Address& a : resolve(name.host, name.port, deadline)) {
      const std::string text = a.text();
      const std::string written = a.family == AF_INET6 ? "[" + text + "]" : text;
      if (entry.find(written) != std::string::npos) continue;
      entry += (first ? "" : ",") + written;
      first = false;
    }
    if (first) continue;  // no address: curl reports the failure itself
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Hands the entries to curl for this request. curl loads the list it was
// given when the request starts and then forgets it, so it is given on every
// request that needs it; the list is made anew only when the entries differ
// from the handle's last ones.
void pin_names(Handle& h, const std::vector<std::string>& entries) {
  if (entries.empty()) {
    if (h.pinned != nullptr) {
      curl_easy_setopt(h.curl, CURLOPT_RESOLVE, nullptr);
      curl_slist_free_all(h.pinned);
      h.pinned = nullptr;
      h.pinned_text.clear();
    }
    return;
  }
  std::string joined;
  for (const std::string& e : entries) (joined += e) += '\n';
  if (h.pinned == nullptr || joined != h.pinned_text) {
    curl_slist* list = nullptr;
    for (const std::string& e : entries) {
      curl_slist* grown = curl_slist_append(list, e.c_str());
      if (grown == nullptr) {
        curl_slist_free_all(list);
        throw std::bad_alloc();
      }
      list = grown;
    }
    curl_easy_setopt(h.curl, CURLOPT_RESOLVE, list);
    curl_slist_free_all(h.pinned);
    h.pinned = list;
    h.pinned_text = std::move(joined);
    return;
  }
  curl_easy_setopt(h.curl, CURLOPT_RESOLVE, h.pinned);
}

}  // namespace

std::string HttpClient::post(const std::string& url, const Json& fields) {
  impl_->start();
  const auto deadline =
      std::chrono::steady_clock::now() + std::min(impl_->settings.connect_timeout, impl_->settings.timeout);
  std::vector<std::string> entries;
  bool no_proxy_set = false;
  try {
    entries = pinned_entries(url, deadline, no_proxy_set);
  } catch (const ResolveError& e) {
    throw HttpError(post_failed(url) + e.what());
  }

  std::unique_ptr<Handle> h = impl_->acquire();
  // Back to the pool however this call ends: what curl holds of this call
  // points into the handle, and is set anew by the next one.
  struct Return {
    Impl& impl;
    std::unique_ptr<Handle>& handle;
    Return(Impl& to, std::unique_ptr<Handle>& given) : impl(to), handle(given) {}
    Return(const Return&) = delete;
    Return& operator=(const Return&) = delete;
    Return(Return&&) = delete;
    Return& operator=(Return&&) = delete;
    ~Return() {
      if (!handle) return;
      try {
        impl.release(std::move(handle));
      } catch (const std::bad_alloc&) {  // no room in the pool: the handle is closed instead
      }
    }
  } give_back(*impl_, h);
  form_encode_into(fields, h->body);
  pin_names(*h, entries);
  if (h->url != url) {
    h->url.clear();  // until curl holds it
    // Refused (a URL past curl's length limit, no memory): nothing is sent,
    // not even to the URL the handle held before.
    const CURLcode set = curl_easy_setopt(h->curl, CURLOPT_URL, url.c_str());
    if (set != CURLE_OK) throw HttpError(post_failed(url) + curl_easy_strerror(set));
    h->url = url;
  }
  // With no proxy variable set there is none for curl to find either: told
  // so, it does not read the environment again on every request. With one
  // set, curl takes it from the environment itself, as always.
  if (no_proxy_set != h->direct) {
    h->direct = false;
    if (curl_easy_setopt(h->curl, CURLOPT_PROXY, no_proxy_set ? "" : nullptr) == CURLE_OK) h->direct = no_proxy_set;
  }
  curl_easy_setopt(h->curl, CURLOPT_POSTFIELDS, h->body.c_str());
  curl_easy_setopt(h->curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(h->body.size()));
  Transfer& t = h->transfer;
  t.attempts = 0;
  t.answer = std::string();
  t.cap = impl_->settings.max_answer_bytes;
  t.too_large = false;
  t.resend_refused = false;
  t.out_of_memory = false;
  h->error_text[0] = '\0';
  const CURLcode code = curl_easy_perform(h->curl);
  std::string answer = std::move(t.answer);
  t.answer = std::string();
  // An idle handle keeps the room of a usual body, not of a rare large one.
  if (h->body.capacity() > kKeptBodyBytes) h->body = std::string();

  if (t.out_of_memory) throw std::bad_alloc();
  if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    throw HttpError(post_failed(url) + "the answer is larger than " + std::to_string(t.cap) + " bytes");
  }
  if (t.resend_refused) {
    throw HttpError(post_failed(url) + "the connection was lost after the request was sent; it is not sent again");
  }
  if (code != CURLE_OK) {
    std::string reason = curl_easy_strerror(code);
    if (h->error_text[0] != '\0') reason += std::string(" (") + h->error_text.data() + ")";
    throw HttpError(post_failed(url) + reason);
  }
  if (!is_utf8(answer)) throw HttpError(post_failed(url) + "the answer is not UTF-8 text");
  return answer;
}

}  // namespace vardo::native
