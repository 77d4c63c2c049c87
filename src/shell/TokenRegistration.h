#pragma once

#include <functional>
#include <string>

namespace velka {

// velkapc-certs of this installation: beside the client (a build tree, a per-user install), or
// in the bin folder of the prefix the client's own folder lies two levels below (a package:
// /usr/lib/velkapc beside /usr/bin). Empty when neither is there.
std::string FindCertTool(const std::string& clientFolder);

// Starts "velkapc-certs register" (or "unregister" when the deployment turned registration off)
// in the background; the tool, never the client's process, opens the NSS databases. The
// function returned waits until it has ended, at most limitSeconds, and logs how it ended: the
// start calls it before the browser engine's first load, when the engine reads ~/.pki/nssdb.
std::function<void()> StartTokenRegistration(const std::string& toolPath, bool registrationOn,
                                             int limitSeconds = 10);

}  // namespace velka
