#pragma once

#include <p11-kit/pkcs11.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "certstore/StoreReader.h"

namespace velka::pkcs11 {

// One object the token shows: a certificate of a store, or the private or public key of a
// certificate of "MY" whose private key the key set holds.
struct TokenObject {
    // Names the object across reloads of the store, so that its handle stays the same.
    std::string identity;
    CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
    // Each attribute's value as the standard lays it out in memory (CK_ULONG and CK_BBOOL in
    // this machine's form, byte strings as they are).
    std::map<CK_ATTRIBUTE_TYPE, std::vector<unsigned char>> attributes;
    // Attributes a private key has but never shows.
    std::set<CK_ATTRIBUTE_TYPE> sensitive;
    // Private keys: the key set's name for the key, and the key type (CKK_RSA or CKK_EC).
    std::string keyName;
    CK_KEY_TYPE keyType = CKK_RSA;
    // Keys: the RSA modulus's or the EC group order's length in bytes, and the public key
    // (SubjectPublicKeyInfo DER) to check the opened private key against.
    size_t keyBytes = 0;
    std::vector<unsigned char> publicKeyInfo;
};

// The objects of the stores' certificates, certificates first in store order ("MY", "CA",
// "ROOT"), then for each private key of "MY" its private and its public key object, named by
// CKA_ID: SHA-1 of the RSA modulus or of the EC point, as NSS computes a key's identifier. A
// key shared by several certificates appears once. A certificate that does not decode is left
// out; one whose key type is neither RSA nor EC appears without key objects.
std::vector<TokenObject> BuildTokenObjects(const std::vector<StoreReader::Entry>& entries);

// Whether the object holds every attribute of the template with the very same value; a
// sensitive attribute never matches.
bool MatchesTemplate(const TokenObject& object, const CK_ATTRIBUTE* attributes, CK_ULONG count);

}  // namespace velka::pkcs11
