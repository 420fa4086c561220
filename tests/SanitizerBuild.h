#pragma once

// NOCTIVOX_ADDRESS_SANITIZER is defined when this test is built with the address sanitizer (GCC
// says so with __SANITIZE_ADDRESS__, clang through __has_feature). The tool a test runs is built
// the same way.
#if defined(__SANITIZE_ADDRESS__)
#define NOCTIVOX_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NOCTIVOX_ADDRESS_SANITIZER 1
#endif
#endif
