#include "portal/IdentifyNumbers.h"

#include <openssl/rand.h>

#include <cstdint>
#include <random>
#include <stdexcept>

#include "portal/PortalProtocol.h"
#include "status/RequestStatus.h"
#include "support/ByteText.h"
#include "support/Digest.h"

namespace velka {

namespace {

void AppendUnit(std::string& out, uint32_t unit) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>((unit >> 8) & 0xFF));
}

void AppendCodePoint(std::string& out, uint32_t codePoint) {
    if (codePoint < 0x10000) {
        AppendUnit(out, codePoint);
        return;
    }
    codePoint -= 0x10000;
    AppendUnit(out, 0xD800 | (codePoint >> 10));
    AppendUnit(out, 0xDC00 | (codePoint & 0x3FF));
}

// Length of the sequence a lead byte starts, 0 for a byte that cannot start one.
size_t SequenceLength(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    return 0;
}

bool IsContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The code point of a complete sequence, or nothing when it is overlong, a surrogate or too big.
bool DecodeSequence(const unsigned char* bytes, size_t length, uint32_t& codePoint) {
    static constexpr uint32_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    codePoint = bytes[0] & kLeadMask[length];
    for (size_t i = 1; i < length; ++i) {
        codePoint = (codePoint << 6) | (bytes[i] & 0x3F);
    }
    const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
    return codePoint >= kSmallest[length] && codePoint <= 0x10FFFF && !surrogate;
}

std::string RandomBytes(size_t count) {
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("random source failed");
    }
    return bytes;
}

}  // namespace

std::string Utf8ToUtf16LeBytesLenient(const std::string& utf8) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
    size_t i = 0;
    if (utf8.size() > 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        i = 3;
    }
    std::string out;
    out.reserve(utf8.size() * 2);
    while (i < utf8.size()) {
        const size_t length = SequenceLength(bytes[i]);
        bool complete = length != 0 && i + length <= utf8.size();
        for (size_t k = 1; complete && k < length; ++k) {
            complete = IsContinuation(bytes[i + k]);
        }
        uint32_t codePoint = 0;
        if (complete && DecodeSequence(bytes + i, length, codePoint)) {
            AppendCodePoint(out, codePoint);
            i += length;
        } else {
            ++i;  // skip the offending byte and resynchronise on the next one
        }
    }
    return out;
}

std::wstring ComputeIdentifyNo(const std::string& businessNo, const std::string& verifyNo,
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
    for (const std::string* field : {&businessNo, &apiVersion, &hashKeyNo, &verifyNo, &memberNo,
                                     &raFunction, &hashKey.reveal()}) {
        concatenation += *field;
    }
    std::string digestInput = Utf8ToUtf16LeBytesLenient(concatenation);
    WipeString(concatenation);

    const std::vector<unsigned char> digest =
        Sha256({reinterpret_cast<const unsigned char*>(digestInput.data()), digestInput.size()});
    WipeString(digestInput);
    if (digest.empty()) {
        status.SetStatus(StatusCode::IdentifyNoFailed);
        return std::wstring();
    }
    const std::string hex = HexUpper(digest);
    return std::wstring(hex.begin(), hex.end());
}

std::string NewVerifyNo() {
    const std::string bytes = RandomBytes(16);
    return HexUpper({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

std::string NewEntryVerifyNo() {
    const std::string seedBytes = RandomBytes(sizeof(uint32_t));
    uint32_t seed = 0;
    for (unsigned char byte : seedBytes) {
        seed = (seed << 8) | byte;
    }
    std::mt19937 generator(seed);
    // The standard distribution rejects draws that would favour some digits.
    std::uniform_int_distribution<int> digit(0, 9);
    std::string number;
    for (int i = 0; i < 9; ++i) {
        number.push_back(static_cast<char>('0' + digit(generator)));
    }
    return number;
}

}  // namespace velka
