/*
 * Makes the numbers a portal request carries: an identifying number, a random hexadecimal verify
 * number and a nine-digit entry verify number. ComputeIdentifyNo joins its inputs in a fixed order
 * with kRaFunction, converts the text to UTF-16LE bytes, takes SHA-256 and returns uppercase hex.
 * It wipes the buffers that held the hash key. The random numbers draw on OpenSSL's RAND_bytes
 * through RandomBytes, which throws when the source fails.
 */
#include "portal/IdentifyNumbers.h"

#include <openssl/rand.h>

#include <cstdint>
#include <random>
#include <stdexcept>

#include "portal/PortalProtocol.h"
#include "status/RequestStatus.h"
#include "support/ByteText.h"
#include "support/Digest.h"
#include "support/TextEncoding.h"
#include "support/WipeOnExit.h"

namespace velka {

namespace {

std::string RandomBytes(size_t count) {
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("random source failed");
    }
    return bytes;
}

}  // namespace

std::string ComputeIdentifyNo(const std::string& businessNo, const std::string& verifyNo,
                              const std::string& apiVersion, const std::string& hashKeyNo,
                              const SecretText& hashKey, const std::string& memberNo,
                              RequestStatus& status) {
    // Both buffers hold the hash key: each is sized once, so no reallocation leaves a copy
    // behind, and wiped after use.
    const std::string raFunction = kRaFunction;
    std::string concatenation;
    concatenation.reserve(businessNo.size() + apiVersion.size() + hashKeyNo.size() +
                          verifyNo.size() + memberNo.size() + raFunction.size() +
                          hashKey.reveal().size());
    // The order is fixed and differs from the parameter order: verifyNo follows hashKeyNo, and the
    // key comes last. Reordering changes every identifying number.
    for (const std::string* field : {&businessNo, &apiVersion, &hashKeyNo, &verifyNo, &memberNo,
                                     &raFunction, &hashKey.reveal()}) {
        concatenation += *field;
    }
    std::string digestInput = Utf8ToUtf16LeBytesLenient(concatenation);
    WipeSecret(concatenation);

    const std::vector<unsigned char> digest =
        Sha256({reinterpret_cast<const unsigned char*>(digestInput.data()), digestInput.size()});
    WipeSecret(digestInput);
    // An empty digest means hashing failed; the failure is recorded in status and an empty string
    // is returned.
    if (digest.empty()) {
        status.SetStatus(StatusCode::IdentifyNoFailed);
        return std::string();
    }
    // The 32 SHA-256 bytes become 64 uppercase hex characters.
    return HexUpper(digest);
}

std::string NewVerifyNo() {
    // 16 random bytes become 32 hex characters.
    const std::string bytes = RandomBytes(16);
    return HexUpper({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

std::string NewEntryVerifyNo() {
    // Four random bytes are assembled big-endian into the 32-bit seed; for example, bytes 01 02 03
    // 04 give 0x01020304.
    const std::string seedBytes = RandomBytes(sizeof(uint32_t));
    uint32_t seed = 0;
    for (unsigned char byte : seedBytes) {
        seed = (seed << 8) | byte;
    }
    std::mt19937 generator(seed);
    // The standard distribution rejects draws that would favour some digits.
    std::uniform_int_distribution<int> digit(0, 9);
    std::string number;
    // Nine digits, with leading zeros kept, so "004913520" is a possible result.
    for (int i = 0; i < 9; ++i) {
        number.push_back(static_cast<char>('0' + digit(generator)));
    }
    return number;
}

}  // namespace velka
