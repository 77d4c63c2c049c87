// The ELF version note of an executable, as the update reads its own and a downloaded one.
#include "FuzzSupport.h"
#include "update/VersionNote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = velka::fuzz::Home() / "velkapc";
    velka::test::WriteFileBytes(path, velka::fuzz::Text(data, size));
    try {
        velka::ReadProductVersion(path);
    } catch (const velka::VersionNoteError&) {
    }
    return 0;
}
