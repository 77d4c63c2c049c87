// A downloaded executable with its appended signature: the trailer, the CMS structure and the
// check against a trust anchor made for the run.
#include <fcntl.h>

#include "CertFactory.h"
#include "FuzzSupport.h"
#include "UpdateSigning.h"
#include "support/UniqueFd.h"
#include "update/UpdateSignature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string anchor = [] {
        const std::string path = velka::fuzz::Home() / "update-ca.pem";
        const velka::test::UpdatePublisher publisher = velka::test::MakeUpdatePublisher("Fuzz");
        velka::test::WriteFileBytes(path, velka::test::CertToPem(publisher.root.cert.get()));
        return path;
    }();
    static const std::string path = velka::fuzz::Home() / "velkapc.dl";
    velka::test::WriteFileBytes(path, velka::fuzz::Text(data, size));
    const velka::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    try {
        velka::VerifyUpdateSignature(file.get(), anchor);
    } catch (const velka::UpdateSignatureError&) {
    }
    return 0;
}
