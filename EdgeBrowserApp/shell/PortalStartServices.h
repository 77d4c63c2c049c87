#pragma once

#include "shell/StartServices.h"

namespace velka {

struct DeploymentSettings;
class UserInterface;

// The start wired to the deployment's portal: its connection check, the client's version, the
// update check and the entry page. settings must outlive the returned services.
StartServices PortalStartServices(const DeploymentSettings& settings, UserInterface& ui);

}  // namespace velka
