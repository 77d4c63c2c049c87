#include "x509/CertSerial.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "support/OpenSslPtr.h"

namespace velka {

std::string SerialHexText(const X509* cert) {
    BignumPtr number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
    if (!number) {
        return {};
    }
    char* hex = BN_bn2hex(number.get());
    if (hex == nullptr) {
        return {};
    }
    std::string text(hex);
    OPENSSL_free(hex);
    return text;
}

}  // namespace velka
