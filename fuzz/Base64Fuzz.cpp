// Base64 decoding of page texts: any text either decodes or is refused, and what decodes encodes
// back to a text that decodes to the same bytes.
#include <cstdlib>

#include "FuzzSupport.h"
#include "support/ByteText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto decoded = velka::Base64Decode(velka::fuzz::Text(data, size));
    if (decoded) {
        const auto again = velka::Base64Decode(velka::Base64Encode(*decoded));
        if (!again || *again != *decoded) {
            std::abort();
        }
    }
    return 0;
}
