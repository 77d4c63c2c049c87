/*
 * Turns the command line into PortalOptions. Bare flags are handled inline, and each option that
 * takes a value consumes the next argument through a table of setters. Any unknown name, missing
 * value or unparsable port prints the usage and yields nullopt, and so does a required folder that
 * is missing or a port outside 0..65535. There is no help option: "--help" is rejected as an
 * unknown name and so also prints the usage.
 */
#include "PortalOptions.h"

#include <functional>
#include <iostream>
#include <map>

namespace velka::demo {
namespace {

constexpr const char* kUsage =
    "usage: velkapc-demo-portal --demo-folder DIR --install-folder DIR [--page-folder DIR]\n"
    "                           [--port N] [--tour] [--result FILE] [--hold-close FILE]\n"
    "                           [--offer-update SIGNED-CLIENT]\n"
    "       velkapc-demo-portal --demo-folder DIR --prepare-only\n"
    "Serves the demo portal on https://127.0.0.1 and writes the client's velkapc.conf and\n"
    "trust anchors into the installation folder.\n"
    "  --tour          the entry page runs the guided tour and reports each step here\n"
    "  --result FILE   the tour's outcome: a first line \"passed\" or \"failed\", then details\n"
    "  --hold-close F  the tour closes the client only once the file F exists\n"
    "  --offer-update  announce and serve this signed client build as the current version\n"
    "  --prepare-only  create the demo folder's CA, keys and secrets, then end\n";

}  // namespace

std::optional<PortalOptions> ParsePortalOptions(int argc, char** argv) {
    PortalOptions options;
    // The built-in default page folder comes from the VELKA_DEMO_PAGE_FOLDER macro, and
    // --page-folder replaces it.
    options.pageFolder = VELKA_DEMO_PAGE_FOLDER;
    using Setter = std::function<void(const std::string&)>;
    // Each setter writes into options by reference. When an option is given twice, the last value
    // wins.
    const std::map<std::string, Setter> withValue = {
        {"--demo-folder", [&](const std::string& v) { options.demoFolder = v; }},
        {"--install-folder", [&](const std::string& v) { options.installFolder = v; }},
        {"--page-folder", [&](const std::string& v) { options.pageFolder = v; }},
        {"--port", [&](const std::string& v) { options.port = std::stoi(v); }},
        {"--result", [&](const std::string& v) { options.resultFile = v; }},
        {"--hold-close", [&](const std::string& v) { options.holdCloseFile = v; }},
        {"--offer-update", [&](const std::string& v) { options.offerUpdate = v; }},
    };
    // std::stoi throws std::invalid_argument or std::out_of_range for a bad --port, for example
    // "--port abc". The handler below turns those into the usage message as well.
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string name = argv[i];
            if (name == "--tour") {
                options.tour = true;
            } else if (name == "--prepare-only") {
                options.prepareOnly = true;
            } else if (auto setter = withValue.find(name);
                       setter != withValue.end() && i + 1 < argc) {
                setter->second(argv[++i]);
            } else {
                throw std::invalid_argument(name);
            }
        }
    } catch (const std::exception&) {
        std::cerr << kUsage;
        return std::nullopt;
    }
    // A port such as 70000 or -1 parses but is rejected here. The install folder may be omitted
    // only with --prepare-only.
    if (options.demoFolder.empty() || (options.installFolder.empty() && !options.prepareOnly) ||
        options.port < 0 || options.port > 65535) {
        std::cerr << kUsage;
        return std::nullopt;
    }
    return options;
}

}  // namespace velka::demo
