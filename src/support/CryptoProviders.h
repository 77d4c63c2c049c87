#pragma once

namespace velka {

// Makes the default and the legacy algorithms available to PKCS#12 work, so that files
// protected with older ciphers (RC2-40, 3DES) open too. Every program calls it once at the start
// of main, before any PKCS#12 work.
void PrepareCryptoProviders();

}  // namespace velka
