/*
 * Builds a two-level test publisher: a CA root and a signer that the root issues. It also signs
 * update bytes, laying the file out as content, DER signature, eight-byte signature length and
 * magic trailer.
 */
#include "UpdateSigning.h"

#include <stdexcept>

#include "update/UpdateSignature.h"

namespace velka::test {

UpdatePublisher MakeUpdatePublisher(const std::string& rootName, bool codeSigning) {
    CertSpec rootSpec;
    rootSpec.subject = {{"O", "Velka Test"}, {"CN", rootName}};
    rootSpec.serialHex = "0B01";
    rootSpec.isCa = true;
    rootSpec.keyIndex = 1;
    UpdatePublisher publisher{MakeCertificate(rootSpec), {}};

    CertSpec signerSpec;
    signerSpec.subject = {{"O", "Velka Test"}, {"CN", rootName + " Release Signing"}};
    signerSpec.serialHex = "0B02";
    signerSpec.isCa = false;
    // Without codeSigning the signer still chains to the root, but it carries emailProtection
    // instead.
    signerSpec.extendedKeyUsage = codeSigning ? "codeSigning" : "emailProtection";
    signerSpec.keyIndex = 2;
    publisher.signer = MakeCertificate(signerSpec, &publisher.root);
    return publisher;
}

std::string SignUpdateBytes(const std::string& bytes, const IssuedCert& signer) {
    BioPtr content(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    CmsPtr cms(CMS_sign(signer.cert.get(), signer.key.get(), nullptr, content.get(),
                        CMS_BINARY | CMS_DETACHED));
    if (cms == nullptr) {
        throw std::runtime_error("CMS_sign failed");
    }
    unsigned char* der = nullptr;
    const int length = i2d_CMS_ContentInfo(cms.get(), &der);
    const OpenSslBytesPtr owner(der);
    if (length <= 0) {
        throw std::runtime_error("CMS encoding failed");
    }
    std::string signedFile = bytes + std::string(reinterpret_cast<char*>(der), length);
    // The DER length follows as eight bytes, most significant first. For example, a 1500-byte
    // signature gives 00 00 00 00 00 00 05 DC.
    for (int shift = 56; shift >= 0; shift -= 8) {
        signedFile.push_back(static_cast<char>((static_cast<uint64_t>(length) >> shift) & 0xFF));
    }
    return signedFile + kUpdateSignatureMagic;
}

}  // namespace velka::test
