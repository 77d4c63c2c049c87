#include "certificates/CertificateFileLocations.h"

#include <algorithm>

#include "support/TextEncoding.h"
#include "support/UserProfile.h"

namespace velka {

std::string UserProfileFolderText() {
    std::string folder = UserProfileFolder();
    try {
        Utf8ToWide(folder);
    } catch (const std::exception&) {
        return {};
    }
    return folder;
}

std::string ExpandUserPath(const std::string& path) {
    static const std::string kPlaceholder = "[@user]";
    std::string expanded = path;
    const std::string profile = UserProfileFolderText();
    for (size_t at = expanded.find(kPlaceholder); at != std::string::npos;
         at = expanded.find(kPlaceholder, at + profile.size())) {
        expanded.replace(at, kPlaceholder.size(), profile);
    }
    std::replace(expanded.begin(), expanded.end(), '\\', '/');
    return expanded;
}

std::string CertificateFileName(const nlohmann::json& request) {
    const char* key = request.contains("pcDefaultPfxName") ? "pcDefaultPfxName" : "memberNo";
    return request.at(key).get<std::string>();
}

}  // namespace velka
