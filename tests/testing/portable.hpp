// The few operating-system calls the shared tests make, in a form both the
// Linux and the Windows (mingw, under Wine) builds compile.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace vardo::testing {

inline void set_env(const std::string& name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void unset_env(const std::string& name) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), "");  // an empty value removes the variable
#else
  ::unsetenv(name.c_str());
#endif
}

inline int process_id() {
#ifdef _WIN32
  return ::_getpid();
#else
  return static_cast<int>(::getpid());
#endif
}

// Whether python3 can be run, for the tests that hold text forms to Python's;
// never under Wine, where no Windows Python is installed.
inline bool have_python3() {
#ifdef _WIN32
  return false;
#else
  return std::system("command -v python3 >/dev/null 2>&1") == 0;
#endif
}

inline FILE* open_pipe(const std::string& command) {
#ifdef _WIN32
  return ::_popen(command.c_str(), "r");
#else
  return ::popen(command.c_str(), "r");
#endif
}

inline int close_pipe(FILE* pipe) {
#ifdef _WIN32
  return ::_pclose(pipe);
#else
  return ::pclose(pipe);
#endif
}

}  // namespace vardo::testing
