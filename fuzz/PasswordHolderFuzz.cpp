// The password holder: any sealed text either opens or is refused, and every password sealed
// opens to itself.
#include <cstdlib>
#include <stdexcept>

#include "FuzzSupport.h"
#include "portal/PfxMimaHolder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = velka::fuzz::Text(data, size);
    try {
        velka::OpenFromHex(text);
    } catch (const std::runtime_error&) {
    }
    velka::PfxMimaHolder::SetMima(text);
    if (velka::PfxMimaHolder::GetMima() != text) {
        std::abort();
    }
    return 0;
}
