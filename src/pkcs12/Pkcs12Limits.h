#pragma once

#include <openssl/pkcs12.h>

#include <cstdint>
#include <string>

namespace velka {

// The most iterations a PKCS#12 file may ask of one key derivation (its MAC or an encryption).
// Real exporters write 2,000 (Windows), 2,048 (OpenSSL), 10,000 (Java) and 600,000 (Firefox);
// the limit leaves room above all of them, while a file asking for more than that could hold
// the window for minutes per derivation.
inline constexpr std::int64_t kMaxPkcs12Iterations = 2'000'000;

// The most private keys one PKCS#12 file may hold. A person's file holds a few (a signing and an
// encryption key, perhaps older ones); every key costs a key derivation of up to the iteration
// limit, so a file of thousands of keys could hold the window for hours.
inline constexpr int kMaxPkcs12Keys = 32;

// Whether every iteration count that can be read without the password is within the limit: the
// MAC's, each encrypted safe's and each shrouded key bag's of the plain safes. Reads only the
// structure; derives nothing.
bool Pkcs12IterationsWithinLimit(const PKCS12* pkcs12);

// The same, and also the shrouded key bags inside the encrypted safes that the password opens
// (each such safe is decrypted once for that, within the limit already checked). A safe the
// password does not open is left to the parse that follows, which fails on it.
bool Pkcs12IterationsWithinLimit(const PKCS12* pkcs12, const std::string& password);

}  // namespace velka
