#include "shell/PortalStartServices.h"

#include <QString>

#include "bridge/PortalEntry.h"
#include "bridge/UserInterface.h"
#include "portal/ConnectionCheck.h"
#include "portal/PfxMimaHolder.h"
#include "portal/PortalAddresses.h"
#include "settings/DeploymentSettings.h"
#include "support/Logger.h"
#include "update/SelfUpdate.h"
#include "update/VersionNote.h"

namespace velka {

bool ShowUpdateOutcome(const UpdateResult& result, UserInterface& ui) {
    switch (result.outcome) {
        case UpdateOutcome::Fatal:
            ui.ShowErrorAndQuit(result.fatalMessage);
            break;
        case UpdateOutcome::HandedOver:
            ui.QuitApplication();
            break;
        case UpdateOutcome::NewerVersionAvailable:
            ui.ShowMessageBox(result.notice);
            break;
        case UpdateOutcome::Continue:
            break;
    }
    return result.EndsApplication();
}

StartServices PortalStartServices(const DeploymentSettings& settings, CertificateStores& stores,
                                  UserInterface& ui) {
    StartServices services;
    services.settings = &settings;
    services.stores = &stores;
    services.portalOrigin = settings.portalOrigin;
    services.portalTrustAnchor = settings.portalTrustAnchorPath;
    services.portalBaseAddress = [&settings] { return PortalBaseAddress(settings); };
    services.checkPortalConnection = [&settings](const std::wstring& base) {
        try {
            return CheckPortalConnection(base, settings.portalTrustAnchorPath);
        } catch (const std::exception& e) {
            // A check that cannot even be set up has not reached the portal either.
            Logger::Error(L"測試連線無法建立: " + QString::fromUtf8(e.what()).toStdWString());
            return false;
        }
    };
    services.readLocalVersion = [] { ReadLocalVersion(); };
    services.checkAndUpdate = [&settings, &ui] {
        return ShowUpdateOutcome(CheckAndUpdate(settings), ui);
    };
    services.navigateToPortalEntry = [&settings](BrowserView& view) {
        try {
            return NavigateToPortalEntry(settings, view);
        } catch (const std::exception& e) {
            Logger::Error(L"導向 Velka 首頁失敗: " + QString::fromUtf8(e.what()).toStdWString());
            return false;
        }
    };
    services.forgetStoredPassword = [] { PfxMimaHolder::Clear(); };
    return services;
}

}  // namespace velka
