// The sealed secret behind the session's password: any sealed bytes either open or are refused,
// and every password sealed opens to itself.
#include <cstdlib>
#include <stdexcept>

#include "FuzzSupport.h"
#include "support/SealedSecret.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        velka::OpenUnderProcessKey(std::span<const unsigned char>(data, size));
    } catch (const std::runtime_error&) {
    }
    const std::string text = velka::fuzz::Text(data, size);
    velka::SealedSecret secret;
    secret.Set(text);
    if (secret.Open() != text) {
        std::abort();
    }
    return 0;
}
