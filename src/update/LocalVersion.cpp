#include "update/LocalVersion.h"

namespace velka {

namespace {
std::string g_localVersion;  // written once on the UI thread before the page loads
}

const std::string& LocalVersionText() {
    return g_localVersion;
}

void SetLocalVersionText(std::string version) {
    g_localVersion = std::move(version);
}

}  // namespace velka
