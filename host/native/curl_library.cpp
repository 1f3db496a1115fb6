// The libcurl functions the program uses, as forwarders that load libcurl on
// first use (see curl_library.hpp for why). Each forwarder has the signature
// curl.h declares; the variadic ones pass their one argument on by the kind
// its option names, as libcurl itself reads it.
#include "host/native/curl_library.hpp"

#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

#include "host/public.hpp"

// This file defines the functions the header declares: no type-checking
// macros in their place, and the definitions stay inside the program (a
// library loaded beside it never binds to them).
#define CURL_DISABLE_TYPECHECK
#pragma GCC visibility push(hidden)
#include <curl/curl.h>
#pragma GCC visibility pop

#ifndef VARDO_CURL_LIBRARY
#define VARDO_CURL_LIBRARY "libcurl.so.4"
#endif

namespace vardo::native {
namespace {

// NOLINTBEGIN(cppcoreguidelines-pro-type-vararg,cppcoreguidelines-pro-type-reinterpret-cast)
struct Api {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_getdate) getdate = nullptr;
  bool loaded = false;
  std::string error;
};

template <class F>
bool find(void* library, const char* name, F& into, std::string& error) {
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) {
    error = std::string("it has no ") + name;
    return false;
  }
  into = reinterpret_cast<F>(symbol);
  return true;
}

Api load() {
  Api api;
  void* library = ::dlopen(VARDO_CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    api.error = why != nullptr ? why : "not found";
    return api;
  }
  // Kept loaded for the life of the process, as a linked library would be.
  std::string& e = api.error;
  api.loaded = find(library, "curl_global_init", api.global_init, e) &&
               find(library, "curl_easy_init", api.easy_init, e) &&
               find(library, "curl_easy_setopt", api.easy_setopt, e) &&
               find(library, "curl_easy_getinfo", api.easy_getinfo, e) &&
               find(library, "curl_easy_perform", api.easy_perform, e) &&
               find(library, "curl_easy_cleanup", api.easy_cleanup, e) &&
               find(library, "curl_easy_strerror", api.easy_strerror, e) &&
               find(library, "curl_share_init", api.share_init, e) &&
               find(library, "curl_share_setopt", api.share_setopt, e) &&
               find(library, "curl_share_cleanup", api.share_cleanup, e) &&
               find(library, "curl_slist_append", api.slist_append, e) &&
               find(library, "curl_slist_free_all", api.slist_free_all, e) && find(library, "curl_url", api.url, e) &&
               find(library, "curl_url_set", api.url_set, e) && find(library, "curl_url_get", api.url_get, e) &&
               find(library, "curl_url_cleanup", api.url_cleanup, e) && find(library, "curl_free", api.free, e) &&
               find(library, "curl_getdate", api.getdate, e);
  return api;
}

const Api& api() {
  static const Api loaded = load();
  return loaded;
}

// The api when it is usable, else null (the forwarders then fail softly).
const Api* usable() {
  const Api& a = api();
  return a.loaded ? &a : nullptr;
}

}  // namespace

void require_curl() {
  const Api& a = api();
  if (!a.loaded) throw HttpError("cannot load libcurl (" VARDO_CURL_LIBRARY "): " + a.error);
}

bool curl_loaded() {
  // Without loading it: the library is looked up only if already in memory.
  void* library = ::dlopen(VARDO_CURL_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return false;
  ::dlclose(library);
  return true;
}

}  // namespace vardo::native

using vardo::native::usable;

extern "C" {

CURLcode curl_global_init(long flags) {
  const auto* a = usable();
  return a != nullptr ? a->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const auto* a = usable();
  return a != nullptr ? a->easy_init() : nullptr;
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const auto* a = usable();
  if (a == nullptr) return CURLE_FAILED_INIT;
  std::va_list args;
  va_start(args, option);
  CURLcode code = CURLE_OK;
  // The option's number says the kind of its argument.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = a->easy_setopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = a->easy_setopt(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = a->easy_setopt(handle, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = a->easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    code = a->easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const auto* a = usable();
  if (a == nullptr) return CURLE_FAILED_INIT;
  std::va_list args;
  va_start(args, info);
  // Every kind of information is written through a pointer.
  const CURLcode code = a->easy_getinfo(handle, info, va_arg(args, void*));
  va_end(args);
  return code;
}

CURLcode curl_easy_perform(CURL* handle) {
  const auto* a = usable();
  return a != nullptr ? a->easy_perform(handle) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* handle) {
  if (const auto* a = usable()) a->easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  const auto* a = usable();
  return a != nullptr ? a->easy_strerror(code) : "libcurl is not loaded";
}

CURLSH* curl_share_init() {
  const auto* a = usable();
  return a != nullptr ? a->share_init() : nullptr;
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  const auto* a = usable();
  if (a == nullptr) return CURLSHE_NOT_BUILT_IN;
  std::va_list args;
  va_start(args, option);
  CURLSHcode code = CURLSHE_OK;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE: code = a->share_setopt(share, option, va_arg(args, int)); break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC: code = a->share_setopt(share, option, va_arg(args, void (*)())); break;
    default: code = a->share_setopt(share, option, va_arg(args, void*)); break;
  }
  va_end(args);
  return code;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  const auto* a = usable();
  return a != nullptr ? a->share_cleanup(share) : CURLSHE_INVALID;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const auto* a = usable();
  return a != nullptr ? a->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const auto* a = usable()) a->slist_free_all(list);
}

CURLU* curl_url() {
  const auto* a = usable();
  return a != nullptr ? a->url() : nullptr;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  const auto* a = usable();
  return a != nullptr ? a->url_set(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** text, unsigned int flags) {
  const auto* a = usable();
  return a != nullptr ? a->url_get(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_url_cleanup(CURLU* url) {
  if (const auto* a = usable()) a->url_cleanup(url);
}

void curl_free(void* p) {
  if (const auto* a = usable()) a->free(p);
}

time_t curl_getdate(const char* text, const time_t* unused) {
  const auto* a = usable();
  return a != nullptr ? a->getdate(text, unused) : -1;
}

}  // extern "C"
// NOLINTEND(cppcoreguidelines-pro-type-vararg,cppcoreguidelines-pro-type-reinterpret-cast)
