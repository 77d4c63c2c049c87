#include "x509/CertExtensions.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

#include "support/OpenSslPtr.h"

namespace velka {

namespace {

bool NameDer(const X509_NAME* name, const unsigned char*& der, size_t& length) {
    // X509_NAME_get0_der takes a non-const name because it may encode and cache the name. The
    // bytes it hands back are the name's own buffer and are valid only while the name exists.
    return X509_NAME_get0_der(const_cast<X509_NAME*>(name), &der, &length) == 1;
}

}  // namespace

const X509_EXTENSION* FindExtension(const X509* certificate, const char* oid) {
    // The flag value 1 makes OBJ_txt2obj accept only the numeric dotted form, not names such as
    // "basicConstraints".
    const Asn1ObjectPtr object(OBJ_txt2obj(oid, 1));
    if (!object) {
        return nullptr;
    }
    // Starting at -1 finds the first matching extension; any later duplicate is ignored.
    const int index = X509_get_ext_by_OBJ(certificate, object.get(), -1);
    return index < 0 ? nullptr : X509_get_ext(certificate, index);
}

std::optional<std::vector<unsigned char>> DecodeSubjectType(const X509_EXTENSION* extension) {
    // SEQUENCE { subjectType BIT STRING, pathLenConstraint INTEGER OPTIONAL, ... }: OpenSSL
    // has no type for it, so it is read as a sequence of any values.
    const ASN1_OCTET_STRING* value =
        X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(extension));
    const unsigned char* p = ASN1_STRING_get0_data(value);
    // The length comes from the octet string, so parsing stays inside the extension value. Bytes
    // after the first complete value are not checked.
    const Asn1SequencePtr sequence(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, ASN1_STRING_length(value)));
    if (!sequence || sk_ASN1_TYPE_num(sequence.get()) < 1) {
        return std::nullopt;
    }
    const ASN1_TYPE* first = sk_ASN1_TYPE_value(sequence.get(), 0);
    if (ASN1_TYPE_get(first) != V_ASN1_BIT_STRING) {
        return std::nullopt;
    }
    const ASN1_BIT_STRING* bits = first->value.bit_string;
    const unsigned char* data = ASN1_STRING_get0_data(bits);
    // Only the content bytes are returned, without the count of unused bits. An empty bit string
    // gives an empty vector.
    return std::vector<unsigned char>(data, data + ASN1_STRING_length(bits));
}

std::optional<bool> DecodeCaFlag(const X509_EXTENSION* extension) {
    const BasicConstraintsPtr constraints(
        static_cast<BASIC_CONSTRAINTS*>(X509V3_EXT_d2i(const_cast<X509_EXTENSION*>(extension))));
    if (!constraints) {
        return std::nullopt;
    }
    // A cA field left out takes its default of false and decodes as 0.
    return constraints->ca != 0;
}

bool SameName(const X509_NAME* a, const X509_NAME* b) {
    const unsigned char* aDer = nullptr;
    const unsigned char* bDer = nullptr;
    size_t aLength = 0;
    size_t bLength = 0;
    // If either name cannot be encoded, the names count as different. The four-iterator std::equal
    // also requires equal lengths.
    return NameDer(a, aDer, aLength) && NameDer(b, bDer, bLength) &&
           std::equal(aDer, aDer + aLength, bDer, bDer + bLength);
}

bool IssuerEqualsSubject(const X509* certificate) {
    return SameName(X509_get_issuer_name(certificate), X509_get_subject_name(certificate));
}

}  // namespace velka
