/*
 * Holds the single routing table that maps each page method name to its handler, built once on the
 * first call as a function-local static. Entries marked kUsesWindow may open a dialog, navigate
 * the page or close the window, and are served on an event-loop turn of their own. All other
 * entries keep the default false.
 */
#include "bridge/MethodTable.h"
#include "bridge/FileMethods.h"
#include "bridge/SavingMethods.h"
#include "bridge/SessionMethods.h"
#include "bridge/StoreMethods.h"

namespace velka {

const std::vector<MethodEntry>& MethodTable() {
    // Names the flag so each entry reads as intent rather than a bare true.
    constexpr bool kUsesWindow = true;
    // Routing order; the first name that matches exactly wins.
    static const std::vector<MethodEntry> table{
        {"GetVersion", HandleGetVersion},
        {"GetIdentifyNo", HandleGetIdentifyNo},
        {"QueryIECert", HandleQueryIECert},
        {"GetIECertInfo", HandleGetIECertInfo},
        {"QueryPfxCert", HandleQueryPfxCert},
        {"ChangePfxMima", HandleChangePfxMima},
        {"CompareIECert", HandleCompareIECert},
        {"ComparePfxCert", HandleComparePfxCert},
        {"QueryPfxUserPath", HandleQueryPfxUserPath},
        {"GetPfxCertInfo", HandleGetPfxCertInfo},
        {"SetCertMima", HandleSetCertMima},
        {"ImportIECertWithPfxFile", HandleImportIECertWithPfxFile},
        {"ImportCertByMode", HandleImportCertByMode, kUsesWindow},
        {"ExportCertDlg", HandleExportCertDlg, kUsesWindow},
        {"ExportCert", HandleExportCert},
        {"SelectFilePath", HandleSelectFilePath, kUsesWindow},
        {"SelectFolderPath", HandleSelectFolderPath, kUsesWindow},
        {"GenIdentifyNo", HandleGenIdentifyNo},
        {"Logout", HandleLogout, kUsesWindow},
        {"DelData", HandleDelData},
        {"Close", HandleClose, kUsesWindow},
    };
    return table;
}

}  // namespace velka
