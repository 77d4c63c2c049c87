/*
 * Checks the signature trailer appended to a downloaded executable. Every read goes through pread
 * at an explicit offset, so the file position is never moved. The trailer is read from the end:
 * magic, then the 8-byte length, then the DER SignedData. Each size is bounded before anything is
 * read. The detached CMS is then verified over the leading bytes against the trust anchor store,
 * and each signer must allow code signing. The signed length is returned.
 */
#include "update/UpdateSignature.h"

#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/OpenSslPtr.h"

namespace velka {

namespace {

// sizeof counts the terminating NUL, hence the minus one; the 16-byte magic makes the trailer 24
// bytes.
constexpr size_t kMagicSize = sizeof(kUpdateSignatureMagic) - 1;
constexpr size_t kTrailerSize = 8 + kMagicSize;
// A SignedData with a certificate chain is a few kilobytes.
constexpr uint64_t kMaxSignatureBytes = 1 << 20;
// The signed bytes are checked in memory; the client is tens of megabytes at most.
constexpr uint64_t kMaxSignedBytes = uint64_t{1} << 30;

[[noreturn]] void Fail(const std::string& reason) {
    throw UpdateSignatureError(reason);
}

// A return of 0 means end of file before size bytes arrived, and it fails like an error rather
// than looping.
std::string ReadAt(int fd, uint64_t offset, uint64_t size) {
    std::string bytes(size, '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done,
                                    static_cast<off_t>(offset + done));
        if (got <= 0) {
            Fail("the file cannot be read");
        }
        done += static_cast<size_t>(got);
    }
    return bytes;
}

// Clears the OpenSSL error queue so that old errors do not show up in a later message.
std::string OpenSslReason() {
    const unsigned long error = ERR_peek_last_error();
    char text[256] = {};
    ERR_error_string_n(error, text, sizeof(text));
    ERR_clear_error();
    return error != 0 ? text : "unknown error";
}

X509StorePtr LoadTrustAnchor(const std::string& path) {
    X509StorePtr store(X509_STORE_new());
    if (store == nullptr || X509_STORE_load_file(store.get(), path.c_str()) != 1) {
        Fail("the update trust anchor cannot be loaded: " + OpenSslReason());
    }
    // The signer's purpose is checked below: code signing, which the S/MIME default would refuse.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    return store;
}

// A certificate without an extended key usage extension is refused, not treated as allowing any
// usage.
bool AllowsCodeSigning(X509* cert) {
    return (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) != 0 &&
           (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) != 0;
}

}  // namespace

uint64_t VerifyUpdateSignature(int file, const std::string& trustAnchorPath) {
    struct stat st = {};
    if (file < 0 || ::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
        Fail("the file cannot be read");
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Checking size against the trailer first keeps size minus kMagicSize from wrapping below
    // zero.
    if (size < kTrailerSize ||
        ReadAt(file, size - kMagicSize, kMagicSize) != std::string(kUpdateSignatureMagic)) {
        Fail("the file carries no signature");
    }
    uint64_t signatureSize = 0;
    // Big-endian: the last two bytes 0x0B 0xB8, with zeros before them, give 3000.
    for (unsigned char byte : ReadAt(file, size - kTrailerSize, 8)) {
        signatureSize = (signatureSize << 8) | byte;
    }
    // The last bound keeps signedSize from wrapping: a 5000-byte file with a 3000-byte signature
    // signs 5000 - 24 - 3000 = 1976 bytes.
    if (signatureSize == 0 || signatureSize > kMaxSignatureBytes ||
        signatureSize > size - kTrailerSize) {
        Fail("the signature trailer is damaged");
    }
    const uint64_t signedSize = size - kTrailerSize - signatureSize;
    if (signedSize > kMaxSignedBytes) {
        Fail("the file is too large to be a client executable");
    }

    const std::string der = ReadAt(file, signedSize, signatureSize);
    // The int cast fits because the signature is at most 1 MiB.
    BioPtr derBio(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
    CmsPtr cms(d2i_CMS_bio(derBio.get(), nullptr));
    if (cms == nullptr || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
        CMS_is_detached(cms.get()) != 1) {
        Fail("the signature is not a detached CMS SignedData");
    }

    X509StorePtr store = LoadTrustAnchor(trustAnchorPath);
    const std::string content = ReadAt(file, 0, signedSize);
    BioPtr contentBio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // CMS_BINARY keeps the content bytes from being translated as text, and the store supplies the
    // chain roots.
    if (CMS_verify(cms.get(), nullptr, store.get(), contentBio.get(), nullptr, CMS_BINARY) != 1) {
        Fail("the signature does not verify against the update trust anchor: " + OpenSslReason());
    }
    // Read only after a successful verify; a single signer without code signing fails the whole
    // file.
    const BorrowedX509StackPtr signers(CMS_get0_signers(cms.get()));
    for (int i = 0; i < sk_X509_num(signers.get()); ++i) {
        if (!AllowsCodeSigning(sk_X509_value(signers.get(), i))) {
            Fail("the signing certificate is not for code signing");
        }
    }
    return signedSize;
}

}  // namespace velka
