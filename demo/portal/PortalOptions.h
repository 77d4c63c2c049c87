#pragma once

#include <optional>
#include <string>

namespace velka::demo {

struct PortalOptions {
    std::string demoFolder;     // CA, keys and secrets, kept between runs
    std::string installFolder;  // receives velkapc.conf and the trust anchors
    std::string pageFolder;     // the entry page's HTML, CSS and scripts
    int port = 0;               // 0: any free port
    bool tour = false;          // the entry page runs the guided tour
    std::string resultFile;     // where the tour's outcome is written
    std::string holdCloseFile;  // the tour closes the client only once this file exists
    std::string offerUpdate;    // a signed newer client build to offer
    bool prepareOnly = false;   // create the demo folder's content, then end
};

// Reads the command line; nullopt after printing the usage when it is wrong or asked for.
std::optional<PortalOptions> ParsePortalOptions(int argc, char** argv);

}  // namespace velka::demo
