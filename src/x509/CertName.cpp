#include "x509/CertName.h"

#include <openssl/err.h>

#include <algorithm>
#include <vector>

#include "support/OpenSslPtr.h"

namespace velka {

std::string NameEntryText(const X509_NAME* name, int nid) {
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) {
        return {};
    }
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    if (value == nullptr) {
        return {};
    }
    // A name may be a BMPString (UTF-16), a UniversalString (UTF-32), a T61String and so on:
    // OpenSSL turns each into UTF-8. Bytes it cannot convert stay as they are.
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    std::string text;
    if (length >= 0 && utf8 != nullptr) {
        text.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
        OPENSSL_free(utf8);
    } else {
        ERR_clear_error();
        text.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                    static_cast<size_t>(ASN1_STRING_length(value)));
    }
    // Like a C string, the text ends at a zero.
    return std::string(text.c_str());
}

std::string OneLineName(const X509_NAME* name) {
    std::vector<char> buffer(4096, '\0');
    if (X509_NAME_oneline(name, buffer.data(), static_cast<int>(buffer.size())) == nullptr) {
        return {};
    }
    std::string text(buffer.data());
    if (text.empty()) {
        // A certificate may leave its subject empty when it carries an alternative name.
        return text;
    }
    text.erase(0, 1);
    std::replace(text.begin(), text.end(), '/', ',');
    return text;
}

std::optional<std::string> ReadableName(const X509_NAME* name) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
        return std::nullopt;
    }
    char* text = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &text);
    return std::string(text, static_cast<size_t>(length));
}

}  // namespace velka
