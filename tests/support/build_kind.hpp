// Test support: what kind of build is under test, for the checks that hold
// only in some (a sanitizer's runtime, a program without dynamic loader).
#pragma once

// Whether the tests, and so the program built with the same flags, carry
// AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kBuiltWithAddressSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kBuiltWithAddressSanitizer =
    __has_feature(address_sanitizer);
#else
inline constexpr bool kBuiltWithAddressSanitizer = false;
#endif

// Whether the program under test has no dynamic loader (the "static"
// preset): such a program ignores LD_PRELOAD and needs no shared library.
bool program_is_static();
