// `panelauth sandbox`: the sandbox cloud as a process of its own.
#include <pthread.h>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

#include "codec/json.hpp"
#include "hosts/common/files.hpp"
#include "sandbox/panel.hpp"
#include "sandbox/sandbox.hpp"

namespace vardo::sandbox {
namespace {

// A word the shell takes as it stands, whatever it holds.
std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The demo account into the panel's record, unless a different account is
// there already: the sandbox never replaces a real one.
void install_account(const Sandbox& sandbox, const std::filesystem::path& panel) {
  const std::filesystem::path record = panel / "data" / "userInfo.json";
  if (const auto text = native::read_regular_file(record)) {
    const Json old = Json::parse(*text, nullptr, false);
    const Json mine = sandbox.account_record();
    if (!old.is_object() || old.value("uid", Json()) != mine.at("uid") ||
        old.value("access_key", Json()) != mine.at("access_key"))
      throw std::runtime_error(record.string() +
                               " holds another account: the sandbox's demo account does not replace it "
                               "(give an empty panel folder, or the same --state as before)");
    return;
  }
  log_in_panel(sandbox, panel);
}

}  // namespace

int run_standalone(const Options& options, const std::string& panel_dir) {
  // Signals are blocked before any server thread exists, so every thread
  // inherits the mask and sigwait below is the only place they arrive.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  int status = 0;
  try {
    Sandbox sandbox(options);
    sandbox.start();
    const Json account = sandbox.account_record();
    const std::filesystem::path panel =
        panel_dir.empty() ? std::filesystem::path() : std::filesystem::absolute(panel_dir);
    if (!panel.empty()) install_account(sandbox, panel);
    std::cout << "sandbox cloud running\n"
              << "  api root:     " << sandbox.api_root() << "\n"
              << "  home site:    " << sandbox.home() << "\n"
              << "  CA file:      " << sandbox.ca_file() << "\n"
              << "  account file: " << sandbox.account_file() << "  (copy to <panel>/data/userInfo.json)\n"
              << "  demo uid:     " << account.at("uid").dump() << "\n"
              << "  control:      POST " << sandbox.home() << "/sandbox/pay id=PAYMENT_ID, /sandbox/fault mode=NAME\n"
              << "to point panelauth at it, paste into a shell:\n"
              << "export VARDO_CLOUD=" << shell_quoted(sandbox.api_root()) << "\n"
              << "export VARDO_HOME=" << shell_quoted(sandbox.home()) << "\n"
              << "export VARDO_CA_FILE=" << shell_quoted(sandbox.ca_file()) << "\n";
    if (!panel.empty()) {
      std::cout << "export VARDO_PANEL=" << shell_quoted(panel.string()) << "\n"
                << "(the demo account is the account record of " << panel.string() << ")\n";
    }
    std::cout << "press Ctrl+C to stop" << std::endl;
    int sig = 0;
    sigwait(&signals, &sig);
    std::cout << "stopping" << std::endl;
    sandbox.stop();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    status = 1;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return status;
}

}  // namespace vardo::sandbox
