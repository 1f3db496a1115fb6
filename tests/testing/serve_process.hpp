// `panelauth serve` run as a child process, for the tests that look at the
// command from outside and for the web benchmark.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vardo::testing {

// The panelauth binary of this build.
std::string panelauth_binary();

// One run of `binary` (panelauth by default) with `args`. Standard output is
// read until the server says it is ready, or the process ends (a refusal to
// start, which the caller looks at: running() is then false); standard error
// goes to `err_file`. Throws std::runtime_error when nothing comes for 30 s.
class ServeProcess {
 public:
  ServeProcess(const std::vector<std::string>& args, const std::filesystem::path& err_file,
               const std::string& binary = panelauth_binary());
  ~ServeProcess() { stop(); }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  bool running() const { return running_; }
  const std::string& output() const { return output_; }
  std::string errors() const;
  // A line "label: value" of the start-up text; empty when absent.
  std::string printed(const std::string& label) const;
  pid_t pid() const { return pid_; }
  // A line of /proc/PID/status in kB, e.g. "VmHWM"; 0 when unknown.
  long status_kb(const std::string& key) const;

  // SIGTERM and the exit status (or the status of an earlier exit). With
  // `kill_after`, a process still there by then gets SIGKILL.
  int stop(std::optional<std::chrono::milliseconds> kill_after = std::nullopt);
  // The exit status once the process ends by itself (or after a signal sent
  // with kill()).
  int wait();

 private:
  void reap();
  void read_until_ready();

  std::filesystem::path err_file_;
  pid_t pid_ = -1;
  int out_ = -1;
  bool running_ = true;
  int status_ = -1;
  std::string output_;
};

}  // namespace vardo::testing
