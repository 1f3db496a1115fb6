/*
 * Turns the C loader's reason for failure, a null pointer on success, into a C++ exception.
 */
#include "host/native/curl_library.hpp"

#include "host/public.hpp"

extern "C" const char* vardo_curl_problem();

namespace vardo::native {

void require_curl() {
  if (const char* problem = vardo_curl_problem()) {
    throw HttpError(std::string("cannot load libcurl (") + VARDO_CURL_LIBRARY + "): " + problem);
  }
}

}  // namespace vardo::native
