#pragma once

namespace velka {

// Makes the default and the legacy algorithms available to PKCS#12 work, so that files
// protected with older ciphers (RC2-40, 3DES) open too. Cheap to call before every use.
void PrepareCryptoProviders();

}  // namespace velka
