#pragma once

#include <functional>
#include <memory>

#include "shell/StartServices.h"

namespace velka {

class CertificateStores;
struct DeploymentSettings;
class PortalStartQueries;
struct UpdateResult;
class UserInterface;

// Offers the update of a newer version that the executable's folder cannot take to the system's
// package manager (see OfferPackageUpdate); true when the application is ending.
using PackageUpdateOffer = std::function<bool(const UpdateResult& result)>;

// Shows how the update check ended: the error box of a fatal failure, the offer of a newer
// version that the system's package manager provides (without offerPackageUpdate: the notice of
// where it comes from), or the quit after the hand-over to the new executable. True when the
// application is ending.
bool ShowUpdateOutcome(const UpdateResult& result, UserInterface& ui,
                       const PackageUpdateOffer& offerPackageUpdate = {});

// The start wired to the deployment's portal: its connection check, the client's version, the
// update check and the entry page; the page's methods work on stores. With queries, the check
// and the update check take the answers of the work begun there (it waits when they are not in
// yet); without, they ask the portal themselves. settings, stores and queries must outlive the
// returned services.
StartServices PortalStartServices(const DeploymentSettings& settings, CertificateStores& stores,
                                  UserInterface& ui,
                                  std::shared_ptr<PortalStartQueries> queries = nullptr);

}  // namespace velka
