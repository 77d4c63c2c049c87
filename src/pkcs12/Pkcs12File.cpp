/*
 * Turns PKCS#12 bytes into an OpenSSL object, proves a password against its MAC, takes out the
 * certificate and key, changes the password, and writes the object back as DER. DecodePkcs12 and
 * OpenPkcs12WithPassword come first. ParsePkcs12 and ChangePkcs12Password take the opened object
 * and check iteration limits again with the password before deriving anything.
 * CheckCertificateFile runs reading, opening, parsing and the serial comparison in that order.
 * ChangePkcs12Password falls back to ReprotectPkcs12 when PKCS12_newpass fails, and
 * SerializePkcs12 turns the result back into bytes.
 */
#include "pkcs12/Pkcs12File.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <climits>

#include "pkcs12/Pkcs12Limits.h"
#include "pkcs12/Pkcs12Reprotection.h"
#include "support/FileBytes.h"
#include "support/TextEncoding.h"
#include "x509/CertSerial.h"

namespace velka {

namespace {

// An empty password reaches files in two forms: no password at all (null) or the empty text,
// and their keys differ. The form whose MAC verifies is the one the file was made with.
bool VerifyMac(PKCS12* pkcs12, const std::string& password) {
    if (PKCS12_verify_mac(pkcs12, password.c_str(), static_cast<int>(password.size())) == 1) {
        return true;
    }
    // The short-circuit limits the null attempt to empty passwords, so a wrong non-empty password
    // costs one MAC derivation, not two.
    return password.empty() && PKCS12_verify_mac(pkcs12, nullptr, 0) == 1;
}

// Picks the form the library gets as the old password. A non-empty password is always text. An
// empty one is null when the null form verifies the MAC, else empty text. The text pointer borrows
// password's buffer, so password must outlive the result.
Pkcs12Password OldPasswordForm(PKCS12* pkcs12, const std::string& password) {
    if (!password.empty()) {
        return {password.c_str(), static_cast<int>(password.size())};
    }
    return PKCS12_verify_mac(pkcs12, nullptr, 0) == 1 ? Pkcs12Password{} : Pkcs12Password{"", 0};
}

// The new password has no file to match, so an empty one always becomes null.
Pkcs12Password NewPasswordForm(const std::string& password) {
    return password.empty() ? Pkcs12Password{}
                            : Pkcs12Password{password.c_str(), static_cast<int>(password.size())};
}

void InitCipherTables() {
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

}  // namespace

Pkcs12Ptr DecodePkcs12(std::span<const unsigned char> bytes) {
    // BIO_new_mem_buf takes an int length, so larger inputs are refused before the cast could
    // wrap.
    if (bytes.size() > static_cast<size_t>(INT_MAX)) {
        return nullptr;
    }
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) {
        return nullptr;
    }
    Pkcs12Ptr pkcs12(d2i_PKCS12_bio(bio.get(), nullptr));
    if (!pkcs12) {
        // Decoding failures leave entries on the thread's error queue; clearing them keeps them
        // out of later, unrelated error reports.
        ERR_clear_error();
        return nullptr;
    }
    // A file that asks for more key-derivation work than any exporter writes is unreadable.
    if (!Pkcs12IterationsWithinLimit(pkcs12.get())) {
        return nullptr;
    }
    return pkcs12;
}

Pkcs12Opening OpenPkcs12WithPassword(std::span<const unsigned char> bytes,
                                     const std::string& password) {
    Pkcs12Opening opening;
    opening.pkcs12 = DecodePkcs12(bytes);
    if (!opening.pkcs12) {
        opening.code = StatusCode::PfxReadFailed;
        return opening;
    }
    // Loaded before the MAC check so the file's digest and cipher algorithms can be looked up.
    InitCipherTables();
    if (!VerifyMac(opening.pkcs12.get(), password)) {
        ERR_clear_error();
        // The object is dropped on a wrong password, so a caller cannot go on with an unproven
        // one; only the code is returned.
        opening.pkcs12.reset();
        opening.code = StatusCode::PfxWrongPassword;
        return opening;
    }
    opening.code = StatusCode::Success;
    return opening;
}

bool ParsePkcs12(PKCS12* pkcs12, const std::string& password, ParsedPkcs12& parsed) {
    // Checked again with the password, because the key bags inside encrypted safes are only
    // visible after decryption.
    if (!Pkcs12IterationsWithinLimit(pkcs12, password)) {
        return false;
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    // Null for the extra-certificate stack: only the end-entity certificate and key are collected.
    const int ok = PKCS12_parse(pkcs12, password.c_str(), &key, &cert, nullptr);
    // Ownership is taken whatever ok is, so anything handed out by a partial parse is freed with
    // parsed.
    parsed.key.reset(key);
    parsed.cert.reset(cert);
    // A file without a certificate parses, but there is nothing to describe or compare.
    return ok == 1 && parsed.cert != nullptr;
}

StatusCode CheckCertificateFile(const std::string& path, const std::string& password,
                                const std::string& expectedSerial) {
    // A thrown read error and an empty result both map to the same code as a parse failure.
    std::optional<std::vector<unsigned char>> bytes;
    try {
        bytes = ReadWholeFile(path);
    } catch (const std::exception&) {
        return StatusCode::PfxPasswordChangeFailed;
    }
    if (!bytes) {
        return StatusCode::PfxPasswordChangeFailed;
    }
    Pkcs12Opening opening = OpenPkcs12WithPassword(*bytes, password);
    if (opening.code != StatusCode::Success) {
        return opening.code;
    }
    ParsedPkcs12 parsed;
    if (!ParsePkcs12(opening.pkcs12.get(), password, parsed)) {
        ERR_clear_error();
        return StatusCode::PfxPasswordChangeFailed;
    }
    // An empty expected serial skips the comparison. Otherwise the compared side is uppercased, so
    // an expectedSerial containing any lowercase letter never matches.
    if (!expectedSerial.empty()) {
        if (ToUpperText(SerialHexText(parsed.cert.get())) != expectedSerial) {
            return StatusCode::SerialMismatch;
        }
    }
    return StatusCode::Success;
}

bool ChangePkcs12Password(PKCS12* pkcs12, const std::string& oldPassword,
                          const std::string& newPassword) {
    InitCipherTables();
    // Bounds the work of the MAC and of every decryption the change will do, before any of it
    // starts.
    if (!Pkcs12IterationsWithinLimit(pkcs12, oldPassword)) {
        return false;
    }
    // Both forms borrow the strings' buffers, which live for this whole call.
    const Pkcs12Password oldForm = OldPasswordForm(pkcs12, oldPassword);
    const Pkcs12Password newForm = NewPasswordForm(newPassword);
    if (PKCS12_newpass(pkcs12, oldForm.text, newForm.text) == 1) {
        return true;
    }
    // The library's change knows only the PKCS#12 schemes and leaves the object as it was
    // when it fails; files protected with PBES2 (AES) are re-protected here instead.
    ERR_clear_error();
    const bool changed = ReprotectPkcs12(pkcs12, oldForm, newForm);
    // Cleared on both outcomes so that reprotection errors do not reach later calls.
    ERR_clear_error();
    return changed;
}

Pkcs12Der SerializePkcs12(PKCS12* pkcs12) {
    Pkcs12Der result;
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || i2d_PKCS12_bio(bio.get(), pkcs12) != 1) {
        ERR_clear_error();
        result.code = StatusCode::Exception;
        return result;
    }
    char* data = nullptr;
    // data points into the BIO's own buffer, so the bytes are copied out before bio is freed on
    // return.
    const long length = BIO_get_mem_data(bio.get(), &data);
    if (length <= 0 || data == nullptr) {
        result.code = StatusCode::Pkcs12EncodeFailed;
        return result;
    }
    result.bytes.assign(data, data + length);
    result.code = StatusCode::Success;
    return result;
}

}  // namespace velka
