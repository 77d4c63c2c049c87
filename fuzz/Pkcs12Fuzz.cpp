// A certificate file: the structure check, the opening with the seeds' password, the parse,
// the description, the password change and the encoding of the result.
#include <stdexcept>
#include <vector>

#include "FuzzSupport.h"
#include "pkcs12/PfxCodec.h"
#include "pkcs12/Pkcs12File.h"
#include "support/CryptoProviders.h"
#include "support/Digest.h"
#include "x509/CertRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<unsigned char> bytes(data, data + size);
    velka::DecodePfx(bytes, velka::fuzz::kSeedPassword);
    velka::Pkcs12Opening opening = velka::OpenPkcs12WithPassword(bytes, velka::fuzz::kSeedPassword);
    if (opening.code != velka::StatusCode::Success) {
        return 0;
    }
    velka::PrepareCryptoProviders();
    velka::ParsedPkcs12 parsed;
    if (velka::ParsePkcs12(opening.pkcs12.get(), velka::fuzz::kSeedPassword, parsed)) {
        try {
            velka::CertRecord record;
            velka::DescribeCertificate(parsed.cert.get(), record);
            velka::CertSha256Hex(parsed.cert.get());
        } catch (const std::exception&) {
        }
    }
    if (velka::ChangePkcs12Password(opening.pkcs12.get(), velka::fuzz::kSeedPassword, "new-pw")) {
        velka::SerializePkcs12(opening.pkcs12.get());
    }
    return 0;
}
