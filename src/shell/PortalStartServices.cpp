/*
 * Builds the StartServices that tie the start sequence to the deployment's portal, and shows how
 * the update check ended. Most members are lambdas. Those that capture settings or ui by reference
 * rely on them outliving the services. The connection check holds its own copies and a shared
 * abandon flag because it can outlive the start, and abandonPortalWork sets that flag and abandons
 * queries.
 */
#include "shell/PortalStartServices.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <atomic>
#include <memory>

#include "bridge/PortalEntry.h"
#include "bridge/UserInterface.h"
#include "portal/ConnectionCheck.h"
#include "portal/PortalAddresses.h"
#include "portal/PortalStartQueries.h"
#include "settings/DeploymentSettings.h"
#include "shell/PackageUpdateOffer.h"
#include "shell/TokenRegistration.h"
#include "shell/UpdateWithProgress.h"
#include "support/ExecutablePath.h"
#include "support/Logger.h"
#include "update/PackageUpdate.h"
#include "update/SelfUpdate.h"
#include "update/VersionNote.h"

namespace velka {

bool ShowUpdateOutcome(const UpdateResult& result, UserInterface& ui,
                       const PackageUpdateOffer& offerPackageUpdate) {
    // Each case shows its message, and the return value then comes from result.EndsApplication.
    // The exception is a newer version with an offer given, where the offer's own answer is
    // returned.
    switch (result.outcome) {
        case UpdateOutcome::Fatal:
            ui.ShowErrorAndQuit(result.fatalMessage);
            break;
        case UpdateOutcome::HandedOver:
            ui.QuitApplication();
            break;
        case UpdateOutcome::NewerVersionAvailable:
            if (offerPackageUpdate) {
                return offerPackageUpdate(result);
            }
            ui.ShowMessageBox(result.notice);
            break;
        case UpdateOutcome::Continue:
            // A roll-back tells the user that the current version goes on.
            if (!result.notice.empty()) {
                ui.ShowMessageBox(result.notice);
            }
            break;
    }
    return result.EndsApplication();
}

StartServices PortalStartServices(const DeploymentSettings& settings, CertificateStores& stores,
                                  UserInterface& ui, std::shared_ptr<PortalStartQueries> queries) {
    StartServices services;
    services.settings = &settings;
    services.stores = &stores;
    services.portalOrigin = settings.portalOrigin;
    services.extraNavigationOrigins = settings.extraNavigationOrigins;
    services.portalTrustAnchor = settings.portalTrustAnchorPath;
    // Computed again on each call from settings, which is captured by reference.
    services.portalBaseAddress = [&settings] { return PortalBaseAddress(settings); };
    // Copies of what the check needs: an abandoned check runs on and may outlive the start.
    const std::string anchor = settings.portalTrustAnchorPath;
    // Shared between the check and abandonPortalWork. The raw pointer passed to
    // CheckPortalConnection stays valid while the check's lambda holds its copy.
    const auto abandoned = std::make_shared<std::atomic<bool>>(false);
    services.checkPortalConnection = [anchor, queries, abandoned](const std::string& base) {
        try {
            // Only the base address that queries was started with reuses its answer; any other
            // base address is checked live.
            if (queries != nullptr && base == queries->baseAddress()) {
                return queries->PortalAnswered();
            }
            return CheckPortalConnection(base, anchor, abandoned.get());
        } catch (const std::exception& e) {
            // A check that cannot even be set up has not reached the portal either.
            Logger::Error("測試連線無法建立: " + QString::fromUtf8(e.what()).toStdString());
            return false;
        }
    };
    services.abandonPortalWork = [queries, abandoned] {
        *abandoned = true;
        if (queries != nullptr) {
            queries->Abandon();
        }
    };
    services.reportStart = [] { ReportStartToPreviousVersion(RealUpdateSystem()); };
    // The flag is copied when the services are wired, so later changes to settings do not reach
    // it.
    services.startTokenRegistration = [registrationOn = settings.publishToSharedNssDb] {
        std::string folder;
        try {
            folder = ExecutableFolder();
        } catch (const std::exception&) {
            // No tool to find: StartTokenRegistration says so.
        }
        // When the folder cannot be found, an empty tool path is passed on.
        return StartTokenRegistration(folder.empty() ? "" : FindCertTool(folder), registrationOn);
    };
    services.readLocalVersion = [] { ReadLocalVersion(); };
    services.checkAndUpdate = [&settings, &ui, queries] {
        const ServerVersionSource serverVersion =
            queries != nullptr ? ServerVersionFrom(*queries, settings) : ServerVersionSource();
        // The cast yields null when ui is not a widget, and the progress and update windows then
        // have no parent.
        auto* window = dynamic_cast<QWidget*>(&ui);
        return ShowUpdateOutcome(
            CheckAndUpdateWithProgress(settings, RealUpdateSystem(), window, serverVersion), ui,
            [&ui, window](const UpdateResult& result) {
                std::string executable;
                try {
                    executable = CurrentExePath();
                } catch (const std::exception&) {
                    // No package to look for: the notice says where the new version comes from.
                }
                return OfferPackageUpdate(result, executable, PackageKitManager(), ui, window);
            });
    };
    services.navigateToPortalEntry = [&settings](BrowserView& view) {
        try {
            // Any std::exception becomes false, a failed navigation, instead of leaving the
            // lambda.
            return NavigateToPortalEntry(settings, view);
        } catch (const std::exception& e) {
            Logger::Error("導向 Velka 首頁失敗: " + QString::fromUtf8(e.what()).toStdString());
            return false;
        }
    };
    services.forgetStoredPassword = [](PortalSession& session) { session.Clear(); };
    services.openInDefaultBrowser = [](const std::string& url) {
        // With StrictMode, parsing errors leave the QUrl invalid instead of being tolerated.
        QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
    };
    return services;
}

}  // namespace velka
