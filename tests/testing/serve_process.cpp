/*
 * Runs the serve command as a child process and keeps what it prints until it is ready. The
 * constructor forks, then blocks in read_until_ready(), which fills the output that printed()
 * searches. stop() and wait() both collect the exit status once and return the stored value on
 * later calls.
 */
#include "serve_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vardo::testing {

std::string panelauth_binary() { return PANELAUTH_BIN; }

ServeProcess::ServeProcess(const std::vector<std::string>& args, const std::filesystem::path& err_file,
                           const std::string& binary)
    : err_file_(err_file) {
  std::vector<std::string> words{binary};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int out[2];
  // With O_CLOEXEC the child keeps only the copies made by dup2, so the read end sees end of file
  // once the child is gone.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    if (err >= 0) ::dup2(err, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (err >= 0) ::close(err);
  out_ = out[0];
  // A constructor that throws gets no destructor call, so the child and the pipe are cleaned up
  // here.
  try {
    read_until_ready();
  } catch (...) {
    stop(std::chrono::seconds(5));
    throw;
  }
}

std::string ServeProcess::errors() const {
  std::ifstream in(err_file_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string ServeProcess::printed(const std::string& label) const {
  std::smatch m;
  // The label becomes part of the pattern, so regex characters in it act as such. The value ends
  // at the first white space.
  const std::regex line("(^|\\n)" + label + ":\\s+(\\S+)");
  return std::regex_search(output_, m, line) ? m[2].str() : "";
}

long ServeProcess::status_kb(const std::string& key) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For the key "VmRSS", the line "VmRSS: 5120 kB" gives 5120, as stol skips leading blanks and
    // stops at the unit.
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

int ServeProcess::stop(std::optional<std::chrono::milliseconds> kill_after) {
  if (running_) {
    ::kill(pid_, SIGTERM);
    if (kill_after) {
      const auto until = std::chrono::steady_clock::now() + *kill_after;
      int raw = 0;
      while (::waitpid(pid_, &raw, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &raw, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      running_ = false;
      // A child ended by a signal reports 128 plus its number, as shells do: 137 for SIGKILL, 143
      // for SIGTERM.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    } else {
      reap();
    }
  }
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  return status_;
}

int ServeProcess::wait() {
  if (running_) reap();
  return status_;
}

void ServeProcess::reap() {
  int raw = 0;
  ::waitpid(pid_, &raw, 0);
  // Once reaped, the pid may be reused by the system, so this flag keeps later calls from
  // signalling or awaiting it.
  running_ = false;
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

void ServeProcess::read_until_ready() {
  char buffer[4096];
  // Searches all the output so far, so a phrase split across two reads is still found. The 30 s
  // limit starts again with each read.
  while (output_.find("press Ctrl+C") == std::string::npos) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0) throw std::runtime_error("panelauth serve printed nothing for 30 s");
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) {  // ended before it was ready: a refusal, which callers look at
      reap();
      return;
    }
    output_.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace vardo::testing
