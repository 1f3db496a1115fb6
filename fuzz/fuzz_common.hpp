// What the fuzz targets share: a fake host made fresh for each input, the
// request-parameter sets they try, and the rule for what a call may throw.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>
#include <string_view>

#include "class/panelAuth.hpp"
#include "fake_host.hpp"

namespace vardo::fuzzing {

// Reports a broken promise and stops the run (libFuzzer keeps the input).
[[noreturn]] inline void broken(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "FUZZ FINDING: %.*s %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// An operation may fail towards the host only with the module's own errors
// or the host's; anything else (a library's exception, a standard one) means
// an input reached a place the module did not expect.
template <typename Body>
void expect_only_module_errors(std::string_view operation, Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    switch (classify(std::current_exception())) {
      case ErrorKind::MissingParameter:
      case ErrorKind::Conversion:
      case ErrorKind::Argument:
      case ErrorKind::HostType:
      case ErrorKind::Answer:
      case ErrorKind::Unbound:
      case ErrorKind::Module:
      case ErrorKind::Panel:
      case ErrorKind::SessionKey:
      case ErrorKind::Http: return;
      default: broken(operation, std::string("threw a foreign exception: ") + e.what());
    }
  } catch (...) {
    broken(operation, "threw something that is not an exception");
  }
}

// The text as the native host reads a file: bytes that are not UTF-8 read
// as "not text".
inline void put_file(fake::FakeHost& host, const std::string& path, std::string text) {
  if (is_utf8(text)) {
    host.files[path] = std::move(text);
  } else {
    host.files.erase(path);
    host.unreadable.insert(path);
  }
}

// A logged-in account record with a valid identifier.
inline Json demo_record() {
  return Json{
      {"uid", 1001}, {"username", "fuzz"}, {"access_key", "fuzz-access-key"}, {"serverid", std::string(64, 'a')}};
}

// Parameter sets that reach the operations' different roads.
inline Get parameter_set(unsigned which) {
  using P = std::map<std::string, std::string>;
  switch (which % 4) {
    case 0:
      return Get(P{{"pid", "100000101"},
                   {"cycle", "1"},
                   {"type", "0"},
                   {"oid", "880001"},
                   {"id", "880001"},
                   {"wxoid", "880001"},
                   {"suite_id", "0"},
                   {"order_id", "880001"},
                   {"code", "VCH-1"},
                   {"status", "1"},
                   {"limit_time", "-100"}});
    case 1:
      return Get(P{{"pluginName", "waf_nginx"},
                   {"cycle", "12"},
                   {"type", "1"},
                   {"oid", "1"},
                   {"id", "1"},
                   {"wxoid", "1"},
                   {"kf", "1"},
                   {"suite_id", "2"},
                   {"num", "3"},
                   {"coupon", "C-1"},
                   {"source", "1"},
                   {"status", "0"},
                   {"pid", "100000103"}});
    case 2: return Get(P{{"pluginName", "waf_nginx"}, {"suite_id", "1"}, {"type", "1"}, {"oid", ""}});
    default: return Get::empty();
  }
}

}  // namespace vardo::fuzzing
