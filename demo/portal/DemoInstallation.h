#pragma once

#include <string>

namespace velka::demo {

struct DemoMaterials;

// Makes installFolder a client installation for this portal: velkapc.conf with the demo
// deployment's settings and the two trust anchors beside it. The executable is the caller's.
void WriteDemoInstallation(const std::string& installFolder, const std::string& portalOrigin,
                           const DemoMaterials& materials);

}  // namespace velka::demo
