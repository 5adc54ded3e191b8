// Twofish with a 256-bit key and a raw buffer mode: CBC with an all-zero IV restarted on every call,
// ciphertext stealing for a final partial block, one zero-padded block for inputs of 1 to 16 bytes.
// Key text of any length is repeated cyclically to 32 bytes; an empty text uses the default key.
// The raw operations allocate nothing and never log.
#pragma once

#include <cstdint>

struct TWOFISH;

TWOFISH* TwoFishInit(const uint8_t* key, int keylen);
int TwoFishEncryptRaw(const uint8_t* in, uint8_t* out, int len, TWOFISH* tfdata);
int TwoFishDecryptRaw(const uint8_t* in, uint8_t* out, int len, TWOFISH* tfdata);
// count independent payloads, each exactly as TwoFishEncryptRaw encrypts it, payloads of one
// length side by side (faster than one after another). 0, or -1 when one could not be encrypted
// (an empty one, a null pointer).
int TwoFishEncryptRawMany(const uint8_t* const* in, uint8_t* const* out, const int* len, int count, TWOFISH* tfdata);
void TwoFishDestroy(TWOFISH* tfdata);
