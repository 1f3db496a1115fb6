// The local calendar time of a moment, on both systems (localtime_r is POSIX,
// localtime_s its Windows form with the arguments the other way round).
#pragma once

#include <ctime>

namespace vardo::native {

// False when the moment is outside what the C library can convert.
inline bool to_local_time(std::time_t t, std::tm& out) {
#ifdef _WIN32
  return ::localtime_s(&out, &t) == 0;
#else
  return ::localtime_r(&t, &out) != nullptr;
#endif
}

}  // namespace vardo::native
