#pragma once

#include <openssl/x509.h>

#include <string>

namespace velka {

// The certificate's serial number as upper-case hex, two digits per byte of its magnitude with
// leading zero bytes dropped ("0A1B", "8A01" for the content 00 8A 01), "0" for zero and a
// leading "-" when negative. Empty when the number cannot be converted.
std::string SerialHexText(const X509* cert);

}  // namespace velka
