#pragma once

#include <openssl/pkcs12.h>

namespace velka {

// A password as OpenSSL's PKCS#12 calls take it: null for "no password".
struct Pkcs12Password {
    const char* text = nullptr;
    int length = 0;
};

// Proves the old password with the MAC, decrypts every protected part of the object with the old
// password and encrypts it again with the new one under the same algorithm, pseudo-random function
// and iteration count (fresh salts and IVs), keeping bag attributes; then renews the MAC with its
// digest and iteration count. Serves the files whose password-based encryption the library's own
// password change does not handle (PBES2, as in AES-protected files). On failure the object
// must not be used any more.
bool ReprotectPkcs12(PKCS12* pkcs12, Pkcs12Password oldPassword, Pkcs12Password newPassword);

}  // namespace velka
