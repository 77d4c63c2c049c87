#include "settings/DeploymentSettings.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "settings/HttpsOrigin.h"
#include "support/ExecutablePath.h"
#include "support/WipeOnExit.h"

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

// A plain file name in the settings folder: no folder part, so the anchor stays beside the
// settings that name it.
std::string AnchorPath(const std::string& folder, const std::string& key, const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        FailKey(key, "must be the name of a file in the folder of velkapc.conf");
    }
    const std::string path = folder + "/" + name;
    struct stat st = {};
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
            WipeSecret(found->get_ref<std::string&>());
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
        WipeSecret(text);
        Fail("cannot be read: " + path);
    }
    return text;
}

Json ParseSettings(std::string& text) {
    Json settings;
    // The parser's own messages quote the text around the fault, which may be a hash key: only
    // the kind and place of the fault are told, and the text is wiped on every path.
    try {
        settings = Json::parse(text);
    } catch (const Json::parse_error& error) {
        // The parser's own message quotes the text around the fault, which may be a hash key.
        WipeSecret(text);
        Fail("is not valid JSON (error at byte " + std::to_string(error.byte) + ")");
    } catch (const Json::out_of_range&) {
        WipeSecret(text);
        Fail("is not valid JSON (a number out of range)");
    } catch (const Json::exception& error) {
        WipeSecret(text);
        Fail("is not valid JSON (error " + std::to_string(error.id) + ")");
    } catch (...) {
        WipeSecret(text);
        throw;
    }
    WipeSecret(text);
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
        {"extraNavigationOrigins", false},
    };
    return keys;
}

// The canonical forms of the extra origins of the main window.
std::vector<std::string> ExtraOrigins(const Json& value) {
    const char* const problem =
        "must be an array of https origins such as https://login.example (no path, no trailing "
        "slash)";
    if (!value.is_array()) {
        FailKey("extraNavigationOrigins", problem);
    }
    std::vector<std::string> origins;
    for (const Json& entry : value) {
        std::optional<std::string> origin =
            entry.is_string() ? CanonicalHttpsOrigin(entry.get_ref<const std::string&>())
                              : std::nullopt;
        if (!origin) {
            FailKey("extraNavigationOrigins", problem);
        }
        origins.push_back(std::move(*origin));
    }
    return origins;
}

DeploymentSettings ReadSettings(const Json& json, const std::string& folder) {
    for (const auto& [key, value] : json.items()) {
        if (KnownKeys().count(key) == 0) {
            FailKey(key, "is not a known setting");
        }
    }
    DeploymentSettings settings;
    // Kept in the form the browser reports a page's origin in, so that the bridge can compare.
    const std::optional<std::string> origin =
        CanonicalHttpsOrigin(StringValue(json, "portalOrigin"));
    if (!origin) {
        FailKey("portalOrigin",
                "must be an https origin such as https://portal.example:8443 (no path, no "
                "trailing slash)");
    }
    settings.portalOrigin = *origin;
    if (const auto extra = json.find("extraNavigationOrigins"); extra != json.end()) {
        settings.extraNavigationOrigins = ExtraOrigins(*extra);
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

// Whether anything is at path. A file that is there but cannot be looked at counts as there, so
// that loading it reports the real problem instead of silently reading other settings.
bool Exists(const std::string& path) {
    struct stat st = {};
    return ::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

}  // namespace

std::string FindDeploymentSettingsFolder(const std::string& executableFolder,
                                         const std::string& systemFolder) {
    const std::string beside = executableFolder + "/" + kDeploymentSettingsFileName;
    if (Exists(beside)) {
        return executableFolder;
    }
    const std::string system = systemFolder + "/" + kDeploymentSettingsFileName;
    if (Exists(system)) {
        return systemFolder;
    }
    Fail("not found beside the executable (" + beside + ") nor in " + system);
}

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
