#include "update/VersionNote.h"

#include <map>

#include "support/ExecutablePath.h"
#include "support/Logger.h"
#include "support/TextEncoding.h"
#include "support/VelkaException.h"
#include "update/LocalVersion.h"

namespace velka {

void ReadLocalVersion() {
    static const std::map<VersionNoteProblem, std::wstring> kMessages{
        {VersionNoteProblem::CannotRead, L"取得目前執行檔版本資訊失敗，GetFileVersionInfoSize"},
        {VersionNoteProblem::NoNote, L"取得目前執行檔版本資訊失敗，GetFileVersionInfo"},
        {VersionNoteProblem::BadNote, L"取得目前執行檔版本資訊失敗，VerQueryValue"},
        {VersionNoteProblem::NoVersion, L"取得目前執行檔版本資訊失敗，pFileInfo = nullptr"},
    };
    std::string path;
    try {
        path = CurrentExePath();
    } catch (const VelkaException&) {
        throw VelkaException(L"取得目前執行檔路徑失敗");
    }
    std::wstring wide;
    try {
        wide = Utf8ToWideIconv(ReadProductVersion(path));
    } catch (const VersionNoteError& error) {
        throw VelkaException(kMessages.at(error.problem()));
    } catch (const std::runtime_error&) {
        // A version that is not text is a note that cannot be read.
        throw VelkaException(kMessages.at(VersionNoteProblem::BadNote));
    }
    SetLocalVersionText(wide);
    Logger::Info(L"產品版本號 : " + wide);
}

}  // namespace velka
