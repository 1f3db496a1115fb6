/* The libcurl functions the program uses, as forwarders that load libcurl on
 * first use (see curl_library.hpp for why). In C, like libcurl itself: each
 * forwarder has the signature curl.h declares, and the variadic ones read
 * their one argument by the kind its option names, as libcurl does. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

/* This file defines the functions the header declares: no type-checking
 * macros in their place, and the definitions stay inside the program (a
 * library loaded beside it never binds to them). */
#define CURL_DISABLE_TYPECHECK
#pragma GCC visibility push(hidden)
#include <curl/curl.h>
int vardo_curl_load(char* why, size_t size);
#pragma GCC visibility pop

#ifndef VARDO_CURL_LIBRARY
#define VARDO_CURL_LIBRARY "libcurl.so.4"
#endif

static struct {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)(void);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_perform)(CURL*);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  CURLSH* (*share_init)(void);
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
  struct curl_slist* (*slist_append)(struct curl_slist*, const char*);
  void (*slist_free_all)(struct curl_slist*);
  CURLU* (*url)(void);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
  void (*url_cleanup)(CURLU*);
  void (*free)(void*);
  time_t (*getdate)(const char*, const time_t*);
  curl_version_info_data* (*version_info)(CURLversion);
} api;

/* Set once every function is found and libcurl is started; never cleared,
 * and `api` is not written again once it is set. Read without the lock. */
static int ready;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

/* Every function or none: a library without one of them is not used. */
static int find(void* library, const char* name, void* into, char* why, size_t size) {
  void* symbol = dlsym(library, name);
  if (symbol == NULL) {
    snprintf(why, size, "it has no %s", name);
    return 0;
  }
  /* The object pointer dlsym gives is the function's address (POSIX). */
  *(void**)into = symbol;
  return 1;
}

/* One attempt, under the lock: 1 when libcurl is loaded and started. A
 * failed attempt is not remembered, so that the next one starts afresh: a
 * load that failed for want of a file descriptor or memory succeeds once
 * they are back. */
static int load(char* why, size_t size) {
  /* Kept loaded for the life of the process, as a linked library would be. */
  void* library = dlopen(VARDO_CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  CURLcode started;
  if (library == NULL) {
    const char* reason = dlerror();
    snprintf(why, size, "%s", reason != NULL ? reason : "not found");
    return 0;
  }
  if (!(find(library, "curl_global_init", &api.global_init, why, size) &&
        find(library, "curl_easy_init", &api.easy_init, why, size) &&
        find(library, "curl_easy_setopt", &api.easy_setopt, why, size) &&
        find(library, "curl_easy_getinfo", &api.easy_getinfo, why, size) &&
        find(library, "curl_easy_perform", &api.easy_perform, why, size) &&
        find(library, "curl_easy_cleanup", &api.easy_cleanup, why, size) &&
        find(library, "curl_easy_strerror", &api.easy_strerror, why, size) &&
        find(library, "curl_share_init", &api.share_init, why, size) &&
        find(library, "curl_share_setopt", &api.share_setopt, why, size) &&
        find(library, "curl_share_cleanup", &api.share_cleanup, why, size) &&
        find(library, "curl_slist_append", &api.slist_append, why, size) &&
        find(library, "curl_slist_free_all", &api.slist_free_all, why, size) &&
        find(library, "curl_url", &api.url, why, size) && find(library, "curl_url_set", &api.url_set, why, size) &&
        find(library, "curl_url_get", &api.url_get, why, size) &&
        find(library, "curl_url_cleanup", &api.url_cleanup, why, size) &&
        find(library, "curl_free", &api.free, why, size) && find(library, "curl_getdate", &api.getdate, why, size) &&
        find(library, "curl_version_info", &api.version_info, why, size))) {
    dlclose(library);
    return 0;
  }
  /* Started here, once, before any other libcurl function can run: the
   * forwarders wait for `ready`, and the lock keeps a second start from
   * running beside the first (curl_global_init need not be thread-safe). A
   * start that fails undoes itself in libcurl and is tried again next time;
   * the library stays loaded, since the TLS library it started may not be
   * one that can be unloaded. */
  started = api.global_init(CURL_GLOBAL_DEFAULT);
  if (started != CURLE_OK) {
    snprintf(why, size, "it failed to start (%s)", api.easy_strerror(started));
    return 0;
  }
  __atomic_store_n(&ready, 1, __ATOMIC_RELEASE);
  return 1;
}

/* Loads and starts libcurl unless that is done: 1 when it is, else 0 with the
 * reason in `why` (when given). Each call after a failure tries again. */
int vardo_curl_load(char* why, size_t size) {
  char ignored[256];
  int done;
  if (__atomic_load_n(&ready, __ATOMIC_ACQUIRE)) return 1;
  if (why == NULL || size == 0) {
    why = ignored;
    size = sizeof ignored;
  }
  pthread_mutex_lock(&lock);
  done = __atomic_load_n(&ready, __ATOMIC_ACQUIRE) || load(why, size);
  pthread_mutex_unlock(&lock);
  return done;
}

static int usable(void) { return vardo_curl_load(NULL, 0); }

/* libcurl is started by the loader, once; a later start would only count. */
CURLcode curl_global_init(long flags) {
  (void)flags;
  return usable() ? CURLE_OK : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) { return usable() ? api.easy_init() : NULL; }

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  CURLcode code;
  va_list args;
  if (!usable()) return CURLE_FAILED_INIT;
  va_start(args, option);
  /* The option's number says the kind of its argument. */
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = api.easy_setopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT || option >= CURLOPTTYPE_BLOB) {
    code = api.easy_setopt(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = api.easy_setopt(handle, option, va_arg(args, void (*)(void)));
  } else {
    code = api.easy_setopt(handle, option, va_arg(args, curl_off_t));
  }
  va_end(args);
  return code;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  CURLcode code;
  va_list args;
  if (!usable()) return CURLE_FAILED_INIT;
  va_start(args, info);
  /* Every kind of information is written through a pointer. */
  code = api.easy_getinfo(handle, info, va_arg(args, void*));
  va_end(args);
  return code;
}

CURLcode curl_easy_perform(CURL* handle) { return usable() ? api.easy_perform(handle) : CURLE_FAILED_INIT; }

void curl_easy_cleanup(CURL* handle) {
  if (usable()) api.easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) { return usable() ? api.easy_strerror(code) : "libcurl is not loaded"; }

CURLSH* curl_share_init(void) { return usable() ? api.share_init() : NULL; }

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  CURLSHcode code;
  va_list args;
  if (!usable()) return CURLSHE_NOT_BUILT_IN;
  va_start(args, option);
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    code = api.share_setopt(share, option, va_arg(args, int));
  } else if (option == CURLSHOPT_LOCKFUNC || option == CURLSHOPT_UNLOCKFUNC) {
    code = api.share_setopt(share, option, va_arg(args, void (*)(void)));
  } else {
    code = api.share_setopt(share, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

CURLSHcode curl_share_cleanup(CURLSH* share) { return usable() ? api.share_cleanup(share) : CURLSHE_INVALID; }

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  return usable() ? api.slist_append(list, text) : NULL;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (usable()) api.slist_free_all(list);
}

curl_version_info_data* curl_version_info(CURLversion stamp) { return usable() ? api.version_info(stamp) : NULL; }

CURLU* curl_url(void) { return usable() ? api.url() : NULL; }

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  return usable() ? api.url_set(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** text, unsigned int flags) {
  return usable() ? api.url_get(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_url_cleanup(CURLU* url) {
  if (usable()) api.url_cleanup(url);
}

void curl_free(void* p) {
  if (usable()) api.free(p);
}

time_t curl_getdate(const char* text, const time_t* unused) { return usable() ? api.getdate(text, unused) : -1; }
