// libcurl is loaded when the program first needs it, not at start.
//
// Its library and the thirty others it pulls in take most of a short
// command's start-up (about 15 ms of 20 here), and most commands never talk
// to the network: a warm catalogue read, `--help`, the completion. The libcurl
// functions the program calls are defined in curl_library.c as small
// forwarders, hidden from other libraries, that load libcurl on their first
// use; callers keep calling curl_* as usual, type checks included.
#pragma once

namespace vardo::native {

// Loads libcurl and starts it (curl_global_init) now if that is not done yet;
// thread-safe. Throws vardo::HttpError naming the library and the loader's
// reason when it cannot be loaded or started; the curl_* forwarders then
// answer as a failing libcurl would (null handles, CURLE_FAILED_INIT). A
// failure is not kept: the next call (or forwarder) tries again, so that a
// load that failed for a passing want of file descriptors or memory does not
// cut the process off for good. Once loaded, it stays loaded and started.
void require_curl();

}  // namespace vardo::native
