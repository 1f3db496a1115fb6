/*
 * Turns a zero result from the C loader into an HttpError carrying the library's name and the
 * loader's reason.
 */
#include "hosts/posix/curl_library.hpp"

#include "api/public.hpp"

#include <cstddef>

extern "C" int vardo_curl_load(char* why, std::size_t size);

namespace vardo::native {

void require_curl() {
  char why[512] = {};
  if (vardo_curl_load(why, sizeof why) == 0) {
    throw HttpError(std::string("cannot load libcurl (") + VARDO_CURL_LIBRARY + "): " + why);
  }
}

}  // namespace vardo::native
