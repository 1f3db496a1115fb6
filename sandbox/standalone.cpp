// `panelauth sandbox`: the sandbox cloud as a process of its own.
#include <pthread.h>
#include <csignal>
#include <iostream>

#include "sandbox/sandbox.hpp"

namespace vardo::sandbox {

int run_standalone(const Options& options) {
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
    std::cout << "sandbox cloud running\n"
              << "  api root:     " << sandbox.api_root() << "\n"
              << "  home site:    " << sandbox.home() << "\n"
              << "  CA file:      " << sandbox.ca_file() << "\n"
              << "  account file: " << sandbox.account_file() << "  (copy to <panel>/data/userInfo.json)\n"
              << "  demo uid:     " << account.at("uid").dump() << "\n"
              << "  control:      POST " << sandbox.home() << "/sandbox/pay id=PAYMENT_ID, /sandbox/fault mode=NAME\n"
              << "press Ctrl+C to stop" << std::endl;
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
