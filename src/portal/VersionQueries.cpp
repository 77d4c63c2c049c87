/*
 * Sends the self-update's GET requests to fixed paths under the portal base address, either
 * through a fresh HttpClient or through one the caller keeps.
 */
#include "portal/VersionQueries.h"

#include <algorithm>

#include "portal/PortalAddresses.h"
#include "settings/DeploymentSettings.h"
#include "support/HttpClient.h"
#include "support/TextEncoding.h"

namespace velka {

namespace {

std::string UpdateAddress(const DeploymentSettings& settings, const char* path) {
    return StripUtf8Blanks(PortalBaseAddress(settings)) + path;
}

}  // namespace

std::string QueryServerVersion(const DeploymentSettings& settings) {
    HttpClient client(settings.portalTrustAnchorPath);
    return QueryServerVersion(settings, client);
}

std::string QueryServerVersion(const DeploymentSettings& settings, HttpClient& client) {
    return client.Get(UpdateAddress(settings, "/velkapfx/version"));
}

std::string QueryDownloadAddress(const DeploymentSettings& settings) {
    HttpClient client(settings.portalTrustAnchorPath);
    std::string address = StripBlanks(client.Get(UpdateAddress(settings, "/velkapfx/AtPcFileUrl")));
    // Tabs and line breaks are removed everywhere in the text, not only at its ends.
    address.erase(std::remove_if(address.begin(), address.end(),
                                 [](char ch) { return ch == '\t' || ch == '\n' || ch == '\r'; }),
                  address.end());
    return address;
}

}  // namespace velka
