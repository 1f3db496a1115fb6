// VARDO_SANITIZED is 1 in a build under AddressSanitizer or ThreadSanitizer,
// whose own bookkeeping grows memory and whose reserved address space makes
// memory limits meaningless: the tests that measure memory skip there.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VARDO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VARDO_SANITIZED 1
#endif
#endif
