#pragma once

#include <openssl/evp.h>

namespace velka::pkcs11 {

// The module's own OpenSSL library context, with the default provider loaded into it: every key
// the module decodes and every signature or decryption it makes runs here, never through the
// host's default library context, its configuration file or the providers it loaded. Made once
// per process and kept (the module is never unloaded).
OSSL_LIB_CTX* ModuleCrypto();

// A digest of the module's context by its OpenSSL name ("SHA1", "SHA224", "SHA256", "SHA384",
// "SHA512"); null for another name. Fetched once and kept.
const EVP_MD* ModuleDigest(const char* name);

// Whether OpenSSL decrypts PKCS #1 v1.5 with implicit rejection (3.2 on): a bad padding gives a
// synthetic result in constant time instead of an error, so the answer tells an attacker nothing.
bool Pkcs1ImplicitRejection();

}  // namespace velka::pkcs11
