#pragma once

#include "shell/StartServices.h"

namespace velka {

class CertificateStores;
struct DeploymentSettings;
class UserInterface;

// The start wired to the deployment's portal: its connection check, the client's version, the
// update check and the entry page; the page's methods work on stores. settings and stores must
// outlive the returned services.
StartServices PortalStartServices(const DeploymentSettings& settings, CertificateStores& stores,
                                  UserInterface& ui);

}  // namespace velka
