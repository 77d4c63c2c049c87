#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velka {

// The user's profile (home) folder as UTF-8; empty when there is none or it is not UTF-8.
std::string UserProfileFolderText();

// Every "[@user]" (exactly so written) becomes the profile folder, then every '\' becomes '/'.
// Text inserted from the profile folder is not searched again.
std::string ExpandUserPath(const std::string& path);

// The base name of a certificate file to save: "pcDefaultPfxName" when the request has that
// key, otherwise "memberNo". A missing "memberNo" or a value that is not a string throws
// nlohmann::json's exception.
std::string CertificateFileName(const nlohmann::json& request);

// Whether a file name the page gives stays in the folder it is saved into: no '/', no NUL (the
// system would cut the name there), not "." or "..". The empty text is a name (".pfx").
bool IsBareFileName(std::string_view name);

// The file name of a save request when the request already holds one as a string, so that it
// can be checked before anything is created or asked; otherwise nothing.
std::optional<std::string> GivenCertificateFileName(const nlohmann::json& request);

}  // namespace velka
