// The UTF-8 decoder and the converters to wide text, UTF-16LE and Big5, and the log's redaction
// and cutting of any bytes: each either converts or throws its conversion error.
#include <cstring>
#include <stdexcept>

#include <cstdlib>
#include <filesystem>

#include "FuzzSupport.h"
#include "certificates/CertificateFileLocations.h"
#include "portal/IdentifyNumbers.h"
#include "support/Logger.h"
#include "support/TextEncoding.h"

namespace {

template <typename Call>
void Try(Call call) {
    try {
        call();
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = velka::fuzz::Text(data, size);
    Try([&] { velka::RequireUtf8(text); });
    velka::IsUtf8(text);
    velka::Utf8OrLatin1(text);
    velka::RedactForLog(text);
    velka::CutForLog(text, 16);
    velka::CutForLog(text, 7);
    velka::StripUtf8Blanks(text);
    Try([&] { velka::Big5ToUtf8(text); });
    Try([&] { velka::Utf8ToBig5(text); });
    Try([&] { velka::StripBlanks(text); });
    velka::Utf8ToUtf16LeBytesLenient(text);
    // A file name the save check lets through keeps the saved file in its folder.
    if (velka::IsBareFileName(text)) {
        const std::filesystem::path saved =
            (std::filesystem::path("/folder") / (text + ".pfx")).lexically_normal();
        if (saved.parent_path() != "/folder") {
            std::abort();
        }
    }
    return 0;
}
