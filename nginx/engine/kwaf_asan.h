// KWAF_ASAN: 1 when built under AddressSanitizer, else 0
#ifndef KWAF_ASAN_H
#define KWAF_ASAN_H

#if defined(__SANITIZE_ADDRESS__)
#define KWAF_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KWAF_ASAN 1
#endif
#endif
#ifndef KWAF_ASAN
#define KWAF_ASAN 0
#endif

#endif
