/*
 * Turns a save request into a certificate file's location: "[@user]" in a path becomes the profile
 * folder, the request's name key is chosen, and a name from the page is checked to stay inside its
 * folder.
 */
#include "certificates/CertificateFileLocations.h"

#include <algorithm>

#include "support/TextEncoding.h"
#include "support/UserProfile.h"

namespace velka {

std::string UserProfileFolderText() {
    std::string folder = UserProfileFolder();
    // A profile folder that is not UTF-8 gives the empty text, so ExpandUserPath then simply
    // deletes each placeholder.
    return IsUtf8(folder) ? folder : std::string();
}

std::string ExpandUserPath(const std::string& path) {
    static const std::string kPlaceholder = "[@user]";
    std::string expanded = path;
    const std::string profile = UserProfileFolderText();
    // The search resumes after the inserted text: with profile "/home/a", "[@user]/[@user]"
    // replaces at 0, then searches from 7 and finds the second at 8.
    for (size_t at = expanded.find(kPlaceholder); at != std::string::npos;
         at = expanded.find(kPlaceholder, at + profile.size())) {
        expanded.replace(at, kPlaceholder.size(), profile);
    }
    std::replace(expanded.begin(), expanded.end(), '\\', '/');
    return expanded;
}

namespace {

const char* FileNameKey(const nlohmann::json& request) {
    return request.contains("pcDefaultPfxName") ? "pcDefaultPfxName" : "memberNo";
}

}  // namespace

std::string CertificateFileName(const nlohmann::json& request) {
    return request.at(FileNameKey(request)).get<std::string>();
}

bool IsBareFileName(std::string_view name) {
    // The explicit length 2 keeps the NUL in the set; a plain "/\0" literal would end at the NUL.
    return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos &&
           name != "." && name != "..";
}

std::optional<std::string> GivenCertificateFileName(const nlohmann::json& request) {
    const auto value = request.find(FileNameKey(request));
    if (value == request.end() || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

}  // namespace velka
