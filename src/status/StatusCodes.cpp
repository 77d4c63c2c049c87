/*
 * Holds the one table that pairs each StatusCode with the message the page shows, and answers
 * lookups from it by a linear scan. StatusMessageUtf8 goes through Find, so a code missing from
 * the table yields the Exception row's text rather than a null pointer. StatusTable hands out the
 * whole table as a span. The messages are string literals, so the returned pointers stay valid for
 * the life of the process.
 */
#include "status/StatusCodes.h"

#include <array>
#include <utility>

namespace velka {

namespace {

// The page shows these texts to the user; they are part of the protocol and must not change.
constexpr std::array kStatusTable{
    StatusEntry{StatusCode::Success, "成功"},
    StatusEntry{StatusCode::Exception, "例外"},
    StatusEntry{StatusCode::ParameterError, "參數錯誤"},
    StatusEntry{StatusCode::IdentifyNoFailed, "產生IdentifyNo失敗"},
    StatusEntry{StatusCode::NoFile, "無檔案"},
    StatusEntry{StatusCode::NoReadPermission, "無讀取檔案權限"},
    StatusEntry{StatusCode::PfxReadFailed, "讀取PFX檔案失敗"},
    StatusEntry{StatusCode::PfxWrongPassword, "輸入PFX檔案密碼錯誤"},
    StatusEntry{StatusCode::PfxParseFailed, "解析PFX檔案失敗"},
    StatusEntry{StatusCode::SavePathInvalid, "儲存檔案路徑有誤或資料夾不存在"},
    StatusEntry{StatusCode::UserCancelled, "使用者取消"},
    StatusEntry{StatusCode::FileWriteFailed, "開啟檔案寫入資料失敗"},
    StatusEntry{StatusCode::DeleteFailed, "刪除資料失敗"},
    StatusEntry{StatusCode::CreateFolderFailed, "建立目錄失敗"},
    StatusEntry{StatusCode::Base64DecodeFailed, "Base64解碼失敗"},
    StatusEntry{StatusCode::OpenMyStoreFailed, "開啟IE 個人憑證儲存區失敗"},
    StatusEntry{StatusCode::OpenCaStoreFailed, "開啟IE CA憑證儲存區失敗"},
    StatusEntry{StatusCode::OpenRootStoreFailed, "開啟IE ROOT憑證儲存區失敗"},
    StatusEntry{StatusCode::FilterMatchFailed, "比對憑證過濾條件失敗"},
    StatusEntry{StatusCode::SerialMismatch, "本機憑證與伺服器端憑證不一致，請重新瀏覽檔案"},
    StatusEntry{StatusCode::Pkcs12EncodeFailed, "產生PFX檔案失敗"},
    StatusEntry{StatusCode::KeyNotExportable, "系統certStore中私鑰被標記不可匯出或無私鑰"},
    StatusEntry{StatusCode::StoreCertNotFound, "Windows CertStore中找不到所屬用戶憑證"},
    StatusEntry{StatusCode::PfxCompareFailed, "比對 PFX 憑證失敗, 請檢查輸入密碼及檔案"},
    StatusEntry{StatusCode::PfxPasswordChangeFailed, "變更 PFX 憑證密碼失敗"},
};

// Walks the rows in order and returns the first row with the code, so if a code appeared twice
// only its first row would ever be found.
const StatusEntry& Find(StatusCode code) {
    for (const auto& entry : kStatusTable) {
        if (entry.code == code) {
            return entry;
        }
    }
    // Index 1 is the Exception row; the fallback depends on that row staying second, so reordering
    // the table changes what unknown codes report.
    return kStatusTable[1];
}

}  // namespace

std::span<const StatusEntry> StatusTable() {
    return kStatusTable;
}

const char* StatusMessageUtf8(StatusCode code) {
    return Find(code).utf8;
}

}  // namespace velka
