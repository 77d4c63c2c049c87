#include "bridge/MethodTable.h"
#include "bridge/FileMethods.h"
#include "bridge/SavingMethods.h"
#include "bridge/SessionMethods.h"
#include "bridge/StoreMethods.h"

namespace velka {

const std::vector<MethodEntry>& MethodTable() {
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
        {"ImportCertByMode", HandleImportCertByMode},
        {"ExportCertDlg", HandleExportCertDlg},
        {"ExportCert", HandleExportCert},
        {"SelectFilePath", HandleSelectFilePath},
        {"SelectFolderPath", HandleSelectFolderPath},
        {"GenIdentifyNo", HandleGenIdentifyNo},
        {"Logout", HandleLogout},
        {"DelData", HandleDelData},
        {"Close", HandleClose},
    };
    return table;
}

}  // namespace velka
