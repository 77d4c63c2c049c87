#include "update/LocalVersion.h"

namespace velka {

namespace {
std::wstring g_localVersion;  // written once on the UI thread before the page loads
}

const std::wstring& LocalVersionText() {
    return g_localVersion;
}

void SetLocalVersionText(std::wstring version) {
    g_localVersion = std::move(version);
}

}  // namespace velka
