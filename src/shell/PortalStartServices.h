#pragma once

#include <memory>

#include "shell/StartServices.h"

namespace velka {

class CertificateStores;
struct DeploymentSettings;
class PortalStartQueries;
struct UpdateResult;
class UserInterface;

// Shows how the update check ended: the error box of a fatal failure, the notice of a newer
// version that the user's administrator or package manager provides, or the quit after the
// hand-over to the new executable. True when the application is ending.
bool ShowUpdateOutcome(const UpdateResult& result, UserInterface& ui);

// The start wired to the deployment's portal: its connection check, the client's version, the
// update check and the entry page; the page's methods work on stores. With queries, the check
// and the update check take the answers of the work begun there (it waits when they are not in
// yet); without, they ask the portal themselves. settings, stores and queries must outlive the
// returned services.
StartServices PortalStartServices(const DeploymentSettings& settings, CertificateStores& stores,
                                  UserInterface& ui,
                                  std::shared_ptr<PortalStartQueries> queries = nullptr);

}  // namespace velka
