#pragma once

#include <memory>

#include "shell/StartServices.h"

namespace velka {

class CertificateStores;
struct DeploymentSettings;
class PortalStartQueries;
class UserInterface;

// The start wired to the deployment's portal: its connection check, the client's version, the
// update check and the entry page; the page's methods work on stores. With queries, the check
// and the update check take the answers of the work begun there (it waits when they are not in
// yet); without, they ask the portal themselves. settings, stores and queries must outlive the
// returned services.
StartServices PortalStartServices(const DeploymentSettings& settings, CertificateStores& stores,
                                  UserInterface& ui,
                                  std::shared_ptr<PortalStartQueries> queries = nullptr);

}  // namespace velka
