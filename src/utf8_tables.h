// The tables of the UTF-8 check by lookups (Keiser and Lemire, "Validating
// UTF-8 In Less Than One Instruction Per Byte"): the error classes that a pair
// of bytes may fall in are looked up from the high and the low nibble of the
// first byte and from the high nibble of the second; the classes that all
// three lookups name are errors. Bytes two and three places after a lead of
// three and four bytes must be continuations; that is found apart, and a
// continuation standing there is excused through the 0x80 bit.
#pragma once

#include <cstdint>

namespace qel::utf8 {

inline constexpr uint8_t kTooShort = 1 << 0;    // a lead, then no continuation
inline constexpr uint8_t kTooLong = 1 << 1;     // ASCII, then a continuation
inline constexpr uint8_t kOverlong3 = 1 << 2;   // E0, then 80..9F
inline constexpr uint8_t kTooLarge = 1 << 3;    // F4 and above, then 90..BF
inline constexpr uint8_t kSurrogate = 1 << 4;   // ED, then A0..BF
inline constexpr uint8_t kOverlong2 = 1 << 5;   // C0 or C1, then a continuation
inline constexpr uint8_t kTooLarge80 = 1 << 6;  // F5 and above, then 80..8F
inline constexpr uint8_t kOverlong4 = 1 << 6;   // F0, then 80..8F
inline constexpr uint8_t kTwoConts = 1 << 7;    // a continuation, then another
inline constexpr uint8_t kAnyLow = kTooShort | kTooLong | kTwoConts;  // decided by high nibbles alone
inline constexpr uint8_t kLarge = kTooLarge | kTooLarge80;

// Looked up by the high nibble of the first byte of a pair.
alignas(16) inline constexpr uint8_t kFirstHigh[16] = {
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
    kTwoConts, kTwoConts, kTwoConts, kTwoConts,
    kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
    kTooShort | kLarge | kOverlong4};
// By the low nibble of the first byte.
alignas(16) inline constexpr uint8_t kFirstLow[16] = {
    kAnyLow | kOverlong3 | kOverlong2 | kOverlong4, kAnyLow | kOverlong2, kAnyLow, kAnyLow,
    kAnyLow | kTooLarge, kAnyLow | kLarge, kAnyLow | kLarge, kAnyLow | kLarge,
    kAnyLow | kLarge, kAnyLow | kLarge, kAnyLow | kLarge, kAnyLow | kLarge,
    kAnyLow | kLarge, kAnyLow | kLarge | kSurrogate, kAnyLow | kLarge, kAnyLow | kLarge};
// By the high nibble of the second byte.
alignas(16) inline constexpr uint8_t kSecondHigh[16] = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge80 | kOverlong4,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooShort, kTooShort, kTooShort, kTooShort};

}  // namespace qel::utf8
