#pragma once

#include <string>

#include "update/PackageUpdate.h"

class QWidget;

namespace velka {

class UserInterface;
struct UpdateResult;

// What a user of a package install runs to update by hand.
inline constexpr char kPackageUpgradeCommand[] = "sudo apt update && sudo apt upgrade";

// For a client whose folder is not the user's to change, when the portal has a newer version
// (result): finds the installed package that holds executable and offers the user to update it
// through the system's package manager, which asks for the administrator's password. The update
// shows its progress in a window owned by parent and ends with what came of it. Where there is
// no package manager, or the user declines or the update fails, the user is told what to run;
// a client that no package holds gets result's notice. The client never replaces its own files
// here. True when the new version is installed: the user was told to start the client again and
// the application is ending.
bool OfferPackageUpdate(const UpdateResult& result, const std::string& executable,
                        const PackageManager& packages, UserInterface& ui, QWidget* parent);

}  // namespace velka
