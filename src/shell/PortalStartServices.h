#pragma once

#include "shell/StartServices.h"

namespace velka {

class CertificateStores;
struct DeploymentSettings;
struct UpdateResult;
class UserInterface;

// Shows how the update check ended: the error box of a fatal failure, the notice of a newer
// version that the user's administrator or package manager provides, or the quit after the
// hand-over to the new executable. True when the application is ending.
bool ShowUpdateOutcome(const UpdateResult& result, UserInterface& ui);

// The start wired to the deployment's portal: its connection check, the client's version, the
// update check and the entry page; the page's methods work on stores. settings and stores must
// outlive the returned services.
StartServices PortalStartServices(const DeploymentSettings& settings, CertificateStores& stores,
                                  UserInterface& ui);

}  // namespace velka
