/*
 * Finds the running executable, reads its product version and stores it as the process-wide local
 * version text, which version comparisons then read. Each failing stage throws a FatalError
 * carrying its own message.
 */
#include "update/VersionNote.h"

#include <map>

#include "support/ExecutablePath.h"
#include "support/FatalError.h"
#include "support/Logger.h"
#include "support/TextEncoding.h"
#include "update/LocalVersion.h"

namespace velka {

void ReadLocalVersion() {
    // Each VersionNoteProblem maps to one message. kMessages.at throws std::out_of_range for a
    // problem that is not listed.
    static const std::map<VersionNoteProblem, std::string> kMessages{
        {VersionNoteProblem::CannotRead, "取得目前執行檔版本資訊失敗，GetFileVersionInfoSize"},
        {VersionNoteProblem::NoNote, "取得目前執行檔版本資訊失敗，GetFileVersionInfo"},
        {VersionNoteProblem::BadNote, "取得目前執行檔版本資訊失敗，VerQueryValue"},
        {VersionNoteProblem::NoVersion, "取得目前執行檔版本資訊失敗，pFileInfo = nullptr"},
    };
    std::string path;
    try {
        // Any FatalError from the path lookup is replaced by a single message, and its own reason
        // is dropped.
        path = CurrentExePath();
    } catch (const FatalError&) {
        throw FatalError("取得目前執行檔路徑失敗");
    }
    std::string version;
    try {
        version = ReadProductVersion(path);
    } catch (const VersionNoteError& error) {
        throw FatalError(kMessages.at(error.problem()));
    } catch (const std::runtime_error&) {
        // Any other runtime error from the reader is reported with the same message as a bad note.
        throw FatalError(kMessages.at(VersionNoteProblem::BadNote));
    }
    // A version that is not text is a note that cannot be read.
    if (!IsUtf8(version)) {
        throw FatalError(kMessages.at(VersionNoteProblem::BadNote));
    }
    // This runs only after every check has passed, so a failed read leaves the stored local
    // version text untouched.
    SetLocalVersionText(version);
    Logger::Info("產品版本號 : " + version);
}

}  // namespace velka
