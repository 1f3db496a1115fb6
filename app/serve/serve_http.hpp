// The web front's HTTP server (libmicrohttpd), answering by the routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "app/common/redact.hpp"
#include "app/serve/serve_config.hpp"
#include "app/serve/serve_log.hpp"
#include "app/serve/serve_sessions.hpp"
#include "hosts/common/native_host.hpp"

namespace vardo::app::serve {

class Server {
 public:
  Server(ServerConfig config, native::NativeHost& host, SessionStore& sessions, AccessLog& log, const Redactor& redact,
         std::string login_token);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens; throws std::runtime_error when it cannot.
  void start();
  // Stops accepting, waits for the requests in progress (at most `grace`),
  // then closes every connection.
  void shutdown(std::chrono::seconds grace);

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" (https with TLS; the bind address otherwise).
  std::string origin() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vardo::app::serve
