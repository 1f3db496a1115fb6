// What the HTTP clients of the POSIX host (libcurl) and of the Windows host
// (WinHTTP) share. Portable.
#pragma once

#include <string>

namespace vardo::native {

// The URL as it may appear in an error text: user information, if any, is
// masked.
std::string display_url(const std::string& url);

// "scheme://authority" of a URL (what comes before its path, query or
// fragment); empty when it has no scheme.
std::string url_origin(const std::string& url);

// The error text's start for a failed post to `url`.
inline std::string post_failed(const std::string& url) { return "POST " + display_url(url) + " failed: "; }

}  // namespace vardo::native
