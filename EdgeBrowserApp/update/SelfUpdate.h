#pragma once

#include "update/UpdateSystem.h"

namespace velka {

struct DeploymentSettings;
class UserInterface;

// The update check of every start: asks the portal for the current version and, when it is
// newer than the local one, downloads the new executable, checks its signature and version,
// swaps it in, starts it and asks the UI to quit. Returns true when the application is ending
// (handed over, or a fatal failure shown with ShowErrorAndQuit); false when the start goes on
// with the running version. Never throws.
bool CheckAndUpdate(const DeploymentSettings& settings, UserInterface& ui,
                    const UpdateSystem& system = RealUpdateSystem());

}  // namespace velka
