// A certificate as the store or a file hands it over: DER bytes, described into the record and
// the summary, fingerprinted, and classified for the import.
#include <stdexcept>

#include "FuzzSupport.h"
#include "support/Digest.h"
#include "support/OpenSslPtr.h"
#include "x509/CertInfoDto.h"
#include "x509/CertRecord.h"
#include "x509/CertificateKind.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const unsigned char* cursor = data;
    const velka::X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(size)));
    if (!cert) {
        return 0;
    }
    try {
        velka::CertRecord record;
        velka::DescribeCertificate(cert.get(), record);
        velka::CertSha256Hex(cert.get());
        velka::ClassifyCertificate(cert.get());
        const velka::CertInfoDto info{record.Get("notBefore"), record.Get("notAfter"),
                                      record.Get("serial"), record.Get("cn")};
        velka::CertInfoJsonText(nlohmann::json(info));
    } catch (const std::exception&) {
        // DER and text-conversion errors are the request's exception path
    }
    return 0;
}
