// A sandbox cloud started in-process for a test suite, and a panel folder on
// disk logged in to it, with the native host talking to it over real HTTPS.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "class/panelAuth.hpp"
#include "file_text.hpp"
#include "hosts/common/native.hpp"
#include "sandbox/panel.hpp"
#include "scratch_dir.hpp"

namespace vardo::testing {

// A loopback port with a socket bound to it but not listening: connections
// are refused, and no other process can take the port meanwhile.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("no loopback port to refuse connections on");
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

class CloudTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sandbox_ = std::make_unique<sandbox::Sandbox>(sandbox::Options{});
    sandbox_->start();
  }
  static void TearDownTestSuite() { sandbox_.reset(); }

  void SetUp() override {
    sandbox_->set_fault(sandbox::Fault::None);
    sandbox_->clear_requests();
    std::filesystem::create_directories(panel() / "data");
    login();
  }

  sandbox::Sandbox& cloud() { return *sandbox_; }
  std::filesystem::path panel() const { return dir_.path() / "panel"; }
  std::filesystem::path user_file() const { return panel() / "data" / "userInfo.json"; }

  // Writes the sandbox's demo account as the host does at login.
  void login() { write_file(user_file(), sandbox_->account_record().dump()); }
  void logout() { std::filesystem::remove(user_file()); }

  native::Settings settings() const {
    native::Settings s = sandbox::panel_settings(*sandbox_, panel());
    s.timeout = std::chrono::seconds(5);
    s.connect_timeout = std::chrono::seconds(2);
    return s;
  }

  // The native host of this test, made on first use with the settings above.
  native::NativeHost& native_host() {
    if (!host_) {
      host_ = std::make_unique<native::NativeHost>(settings(), output_);
      host_->bind_session(&session_);
      host_->bind_cache(&cache_);
    }
    return *host_;
  }

  Json call(std::string_view operation, const std::vector<Arg>& args) {
    Host host = native_host().host();
    return vardo::call(host, operation, args);
  }

  // What the module wrote to its standard output.
  std::string output() const { return output_.str(); }

  native::MemorySession session_;
  native::MemoryCache cache_;

 private:
  static inline std::unique_ptr<sandbox::Sandbox> sandbox_;
  ScratchDir dir_;
  std::ostringstream output_;
  std::unique_ptr<native::NativeHost> host_;
};

}  // namespace vardo::testing
