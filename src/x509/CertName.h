#pragma once

#include <openssl/x509.h>

#include <optional>
#include <string>

namespace velka {

// The value of the first entry of that attribute type (NID_commonName, ...) as UTF-8, whatever
// ASN.1 string type holds it, up to its first zero byte; empty when the name has none.
std::string NameEntryText(const X509_NAME* name, int nid);

// The name as C=TW,O=Example Co,CN=USER01: OpenSSL's one-line form without its leading "/",
// every further "/" turned into "," (a "/" inside a value too). A name without entries gives "".
std::string OneLineName(const X509_NAME* name);

// The name as RFC 2253 writes it, for a person to read: CN=王小明\+1,O=範例公司,C=TW (entries in
// reverse certificate order, special characters escaped, characters beyond ASCII as themselves
// in UTF-8 rather than \XX escapes). Nothing when OpenSSL cannot print it.
std::optional<std::string> ReadableName(const X509_NAME* name);

}  // namespace velka
