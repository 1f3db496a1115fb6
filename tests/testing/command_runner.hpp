// Runs the panelauth command against the suite's sandbox cloud, with the
// session and cache kept in files of the test's panel folder.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>

#include "cloud_fixture.hpp"

namespace vardo::testing {

struct Outcome {
  int status;
  std::string out;
  std::string err;
  Json result() const { return loads(out); }
};

inline std::string run_process(const std::string& line, int* status) {
  std::string out;
  FILE* pipe = popen(line.c_str(), "r");
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  const int raw = pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

// Proxies of the machine running the tests must not steer the cloud requests,
// nor its locale the language; the tests of what is said ask for English.
inline constexpr const char* kCleanEnv =
    "env -u https_proxy -u HTTPS_PROXY -u http_proxy -u all_proxy -u ALL_PROXY -u no_proxy -u NO_PROXY -u VARDO_PANEL "
    "-u VARDO_CLOUD -u VARDO_HOME -u VARDO_CA_FILE -u VARDO_WORK_DIR -u LANGUAGE -u LC_ALL -u LC_MESSAGES -u LANG "
    "NO_COLOR= ";

// `env`: NAME=VALUE words for the command; `input`: what its standard input is piped from.
inline Outcome run_command(const ScratchDir& dir, const std::string& words, const std::string& env = "",
                           const std::string& input = "") {
  const auto err_file = dir.path() / "stderr.txt";
  Outcome r{};
  r.out = run_process((input.empty() ? "" : input + " | ") + kCleanEnv + env + std::string(PANELAUTH_BIN) + " " +
                          words + " 2>'" + err_file.string() + "'" + (input.empty() ? " </dev/null" : ""),
                      &r.status);
  r.err = read_file(err_file);
  return r;
}

class CommandTest : public CloudTest {
 protected:
  std::filesystem::path session_file() const { return panel() / "session.json"; }
  std::filesystem::path cache_file() const { return panel() / "cache.json"; }

  // `environment`: assignments for the command alone (NAME=value ...), so
  // that the test process's own environment is never changed under threads.
  Outcome run(const std::string& words, const std::string& environment = "") {
    const auto err_file = panel() / "stderr.txt";
    const std::string line = (environment.empty() ? "" : environment + " ") + std::string(PANELAUTH_BIN) + " call " +
                             words + " --panel '" + panel().string() + "' --cloud '" + cloud().api_root() +
                             "' --home '" + cloud().home() + "' --ca-file '" + cloud().ca_file() + "' --session '" +
                             session_file().string() + "' --cache '" + cache_file().string() + "' 2>'" +
                             err_file.string() + "'";
    Outcome result{};
    result.out = run_process(line, &result.status);
    result.err = read_file(err_file);
    return result;
  }

  // Runs a call that must succeed and returns its result record.
  Json ok(const std::string& words) {
    Outcome r = run(words);
    EXPECT_EQ(r.status, 0) << words << ": " << r.err;
    return r.status == 0 ? r.result() : Json();
  }

  Json session_json() const {
    auto text = read_file(session_file());
    return text.empty() ? Json::object() : loads(text);
  }
};

}  // namespace vardo::testing
