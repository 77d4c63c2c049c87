#include "settings/DeploymentSettings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "support/ExecutablePath.h"

namespace velka {

namespace {

using Json = nlohmann::json;

// A settings file is a few hundred bytes; anything far larger is not one.
constexpr std::streamoff kMaxSettingsBytes = 64 * 1024;

[[noreturn]] void Fail(const std::string& text) {
    throw DeploymentSettingsError(std::string(kDeploymentSettingsFileName) + ": " + text);
}

[[noreturn]] void FailKey(const std::string& key, const std::string& problem) {
    Fail("\"" + key + "\" " + problem);
}

bool AllOf(const std::string& text, int (*accepts)(int)) {
    for (unsigned char ch : text) {
        if (accepts(ch) == 0) {
            return false;
        }
    }
    return true;
}

bool IsHostCharacter(char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return std::isalnum(c) != 0 || ch == '-' || ch == '.';
}

bool IsValidPort(const std::string& port) {
    if (port.empty() || port.size() > 5 || !AllOf(port, ::isdigit)) {
        return false;
    }
    const int value = std::stoi(port);
    return value >= 1 && value <= 65535;
}

// "https://" + host name or IPv4 address + optional ":port"; nothing after it.
bool IsHttpsOrigin(const std::string& text) {
    const std::string scheme = "https://";
    if (text.rfind(scheme, 0) != 0) {
        return false;
    }
    const std::string authority = text.substr(scheme.size());
    const size_t colon = authority.find(':');
    const std::string host = authority.substr(0, colon);
    if (host.empty() || host.front() == '.' || host.front() == '-' ||
        !std::all_of(host.begin(), host.end(), IsHostCharacter)) {
        return false;
    }
    return colon == std::string::npos || IsValidPort(authority.substr(colon + 1));
}

// A plain file name in the settings folder: no folder part, so the anchor stays beside the
// executable with the settings that name it.
std::string AnchorPath(const std::string& folder, const std::string& key, const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        FailKey(key, "must be the name of a file in the folder of the executable");
    }
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        FailKey(key, "names a file that does not exist: " + path);
    }
    return path;
}

const std::string& StringValue(const Json& settings, const std::string& key) {
    const auto found = settings.find(key);
    if (found == settings.end()) {
        FailKey(key, "is missing");
    }
    if (!found->is_string()) {
        FailKey(key, "must be a string");
    }
    return found->get_ref<const std::string&>();
}

SecretText HashKey(const Json& settings, const std::string& key) {
    const std::string& value = StringValue(settings, key);
    if (value.size() != 33 || !AllOf(value, ::isxdigit)) {
        FailKey(key, "must be 33 hexadecimal characters");
    }
    return SecretText(value);
}

// Overwrites the hash keys inside the parsed document before it is freed.
void WipeSecrets(Json& settings) {
    for (const char* key : {"hashKey1", "hashKey2"}) {
        const auto found = settings.find(key);
        if (found != settings.end() && found->is_string()) {
            WipeString(found->get_ref<std::string&>());
        }
    }
}

// Read straight into one buffer of the file's size, so that the only copy of the hash keys
// outside the settings is one that ParseSettings wipes.
std::string ReadSettingsText(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    if (size < 0 || size > kMaxSettingsBytes) {
        Fail("cannot be read: " + path);
    }
    std::string text(static_cast<size_t>(size), '\0');
    in.seekg(0);
    if (!in.read(text.data(), size)) {
        WipeString(text);
        Fail("cannot be read: " + path);
    }
    return text;
}

Json ParseSettings(std::string& text) {
    Json settings;
    try {
        settings = Json::parse(text);
    } catch (const Json::parse_error& error) {
        // The parser's own message quotes the text around the fault, which may be a hash key.
        WipeString(text);
        Fail("is not valid JSON (error at byte " + std::to_string(error.byte) + ")");
    }
    WipeString(text);
    if (!settings.is_object()) {
        Fail("must hold one JSON object");
    }
    return settings;
}

const std::map<std::string, bool>& KnownKeys() {
    // key -> required
    static const std::map<std::string, bool> keys{
        {"portalOrigin", true},
        {"businessNo", true},
        {"hashKey1", true},
        {"hashKey2", true},
        {"updateTrustAnchor", true},
        {"portalTrustAnchor", false},
        {"publishToSharedNssDb", false},
    };
    return keys;
}

DeploymentSettings ReadSettings(const Json& json, const std::string& folder) {
    for (const auto& [key, value] : json.items()) {
        if (KnownKeys().count(key) == 0) {
            FailKey(key, "is not a known setting");
        }
    }
    DeploymentSettings settings;
    settings.portalOrigin = StringValue(json, "portalOrigin");
    if (!IsHttpsOrigin(settings.portalOrigin)) {
        FailKey("portalOrigin",
                "must be an https origin such as https://portal.example:8443 (no path, no "
                "trailing slash)");
    }
    settings.businessNo = StringValue(json, "businessNo");
    if (settings.businessNo.size() != 8 || !AllOf(settings.businessNo, ::isdigit)) {
        FailKey("businessNo", "must be 8 decimal digits");
    }
    settings.hashKey1 = HashKey(json, "hashKey1");
    settings.hashKey2 = HashKey(json, "hashKey2");
    settings.updateTrustAnchorPath =
        AnchorPath(folder, "updateTrustAnchor", StringValue(json, "updateTrustAnchor"));
    if (json.contains("portalTrustAnchor")) {
        settings.portalTrustAnchorPath =
            AnchorPath(folder, "portalTrustAnchor", StringValue(json, "portalTrustAnchor"));
    }
    if (const auto publish = json.find("publishToSharedNssDb"); publish != json.end()) {
        if (!publish->is_boolean()) {
            FailKey("publishToSharedNssDb", "must be true or false");
        }
        settings.publishToSharedNssDb = publish->get<bool>();
    }
    return settings;
}

}  // namespace

DeploymentSettings LoadDeploymentSettings(const std::string& folder) {
    std::string text = ReadSettingsText(folder + "/" + kDeploymentSettingsFileName);
    Json json = ParseSettings(text);
    try {
        DeploymentSettings settings = ReadSettings(json, folder);
        WipeSecrets(json);
        return settings;
    } catch (...) {
        WipeSecrets(json);
        throw;
    }
}

std::string ExecutableFolder() {
    return FolderOfExecutable(CurrentExePath());
}

}  // namespace velka
