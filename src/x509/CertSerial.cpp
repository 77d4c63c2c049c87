/*
 * Converts the certificate's serial integer to an OpenSSL bignum, then to hex text, returning
 * empty when either conversion yields null.
 */
#include "x509/CertSerial.h"

#include <openssl/bn.h>

#include "support/OpenSslPtr.h"

namespace velka {

std::string SerialHexText(const X509* cert) {
    BignumPtr number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
    if (!number) {
        return {};
    }
    const OpenSslTextPtr hex(BN_bn2hex(number.get()));
    if (hex == nullptr) {
        return {};
    }
    return std::string(hex.get());
}

}  // namespace velka
