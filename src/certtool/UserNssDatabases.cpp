/*
 * Works out where the user's NSS databases lie, which of them exist and are the user's own, and
 * who has one open. CurrentNssLayout turns the home folder and XDG variables into candidate paths.
 * ExistingNssDatabases checks ~/.pki/nssdb, the XDG database, then each Firefox profile from
 * profiles.ini, keeping each folder once by its identity and setting aside folders that are not
 * the user's own. Profile paths are accepted only when every step is a plain folder owned by the
 * effective user. DatabaseUser asks the browser's lock first, then looks for any process holding
 * one of the folder's files.
 */
#include "certtool/UserNssDatabases.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "certtool/DatabaseFolderChecks.h"
#include "support/UniqueFd.h"
#include "support/UserProfile.h"

namespace velka {

namespace {

// A profiles.ini larger than this is not Firefox's.
constexpr size_t kMaxProfilesIniBytes = 1 << 20;

// An XDG variable counts only when it holds an absolute path; a relative one is ignored.
std::string XdgFolder(const char* variable, const std::string& fallback) {
    const char* value = std::getenv(variable);
    // An unset or empty variable falls back too.
    return value != nullptr && value[0] == '/' ? std::string(value) : fallback;
}

bool IsFolder(const std::string& path) {
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder of the user's own, not reached through a link at its last step.
bool IsOwnPlainFolder(const std::string& path) {
    struct stat st = {};
    // lstat makes a link at the last step fail S_ISDIR; ownership is compared with the effective
    // user.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

std::optional<std::string> ReadLink(const std::string& path) {
    char target[PATH_MAX];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
    // readlink adds no terminating NUL; a result filling the whole buffer may be cut short, so it
    // is refused.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target) {
        return std::nullopt;
    }
    return std::string(target, static_cast<size_t>(length));
}

bool ProcessAlive(const std::string& digits) {
    // At most nine digits always fits pid_t and keeps stol from throwing; "4242" passes, "42a" or
    // "" does not.
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    // Signal 0 only probes; EPERM means the process exists under another user, so it still counts
    // as alive.
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

std::string HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // Empty when the name cannot be read.
    return ::gethostname(name, sizeof name) == 0 ? std::string(name) : std::string();
}

// The sections of an ini file with their keys; nothing when it cannot be read.
using IniSections = std::vector<std::pair<std::string, std::map<std::string, std::string>>>;

std::optional<IniSections> ReadIni(const std::string& path) {
    const std::optional<std::string> text = ReadUsersConfigFile(path, kMaxProfilesIniBytes);
    if (!text) {
        return std::nullopt;
    }
    IniSections sections;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            sections.push_back({line.substr(1, line.size() - 2), {}});
        } else if (const size_t equals = line.find('=');
                   equals != std::string::npos && !sections.empty()) {
            sections.back().second[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return sections;
}

// Each step of a relative Path: a plain name (no "..", ".", empty step or NUL).
bool PlainRelativePath(const std::string& path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) {
        return false;
    }
    std::istringstream steps(path);
    for (std::string step; std::getline(steps, step, '/');) {
        if (step.empty() || step == "." || step == "..") {
            return false;
        }
    }
    // getline yields no empty step for a trailing slash, so that case is checked here;
    // "Profiles/x.default" passes, "a//b" and "a/" do not.
    return path.back() != '/';
}

// An absolute Path: no "." or ".." step, so that what the user sees is where it leads.
bool PlainAbsolutePath(const std::string& path) {
    if (path.size() < 2 || path.front() != '/' || path.find('\0') != std::string::npos) {
        return false;
    }
    // The leading slash is skipped; "/" alone was refused above.
    std::istringstream steps(path.substr(1));
    for (std::string step; std::getline(steps, step, '/');) {
        if (step.empty() || step == "." || step == "..") {
            return false;
        }
    }
    return path.back() != '/';
}

// A relative Path is walked step by step from root, each step a plain folder of the user, so
// that no link inside takes it elsewhere.
bool WalkInside(const std::string& root, const std::string& relative) {
    std::string at = root;
    std::istringstream steps(relative);
    for (std::string step; std::getline(steps, step, '/');) {
        at += "/" + step;
        // Each prefix is checked in turn, root/Profiles then root/Profiles/x.default, so a link at
        // any step refuses the whole path.
        if (!IsOwnPlainFolder(at)) {
            return false;
        }
    }
    return true;
}

// Chromium's lock names "<host>-<pid>".
bool SingletonLockLive(const std::string& lockPath) {
    const std::optional<std::string> target = ReadLink(lockPath);
    if (!target) {
        return false;
    }
    // The last dash splits, so "my-host-4242" gives host "my-host" and pid "4242"; a target
    // without a dash counts as not live.
    const size_t dash = target->rfind('-');
    if (dash == std::string::npos) {
        return false;
    }
    if (target->substr(0, dash) != HostName()) {
        // Another machine sharing the home: its process cannot be asked, so it counts as live.
        return true;
    }
    return ProcessAlive(target->substr(dash + 1));
}

}  // namespace

NssLayout CurrentNssLayout() {
    NssLayout layout;
    layout.home = UserProfileFolder();
    // Without a home folder every other path stays empty.
    if (layout.home.empty()) {
        return layout;
    }
    const std::string dataHome = XdgFolder("XDG_DATA_HOME", layout.home + "/.local/share");
    const std::string configHome = XdgFolder("XDG_CONFIG_HOME", layout.home + "/.config");
    layout.config = configHome;
    layout.legacy = layout.home + "/.pki/nssdb";
    layout.xdg = dataHome + "/pki/nssdb";
    layout.chromiumUserData = configHome + "/chromium";
    layout.firefoxRoots = {layout.home + "/.mozilla/firefox", configHome + "/mozilla/firefox"};
    return layout;
}

bool HoldsNssDatabase(const std::string& folder) {
    struct stat st = {};
    return IsFolder(folder) && ::stat((folder + "/cert9.db").c_str(), &st) == 0 &&
           S_ISREG(st.st_mode);
}

std::vector<std::string> FirefoxProfileFolders(const std::string& root,
                                               std::vector<std::string>& refused) {
    std::vector<std::string> folders;
    // A root that is missing or not a plain own folder yields no profiles and adds nothing to
    // refused.
    if (!IsOwnPlainFolder(root)) {
        return folders;
    }
    const std::optional<IniSections> ini = ReadIni(root + "/profiles.ini");
    if (!ini) {
        return folders;
    }
    for (const auto& [name, keys] : *ini) {
        const auto path = keys.find("Path");
        // Only sections named "Profile..." (e.g. "Profile0") count; one without a Path is skipped
        // without being reported.
        if (name.rfind("Profile", 0) != 0 || path == keys.end()) {
            continue;
        }
        const auto relative = keys.find("IsRelative");
        // A missing IsRelative, or any value but "0", means relative.
        const bool isRelative = relative == keys.end() || relative->second != "0";
        if (isRelative ? PlainRelativePath(path->second) && WalkInside(root, path->second)
                       : PlainAbsolutePath(path->second) && IsOwnPlainFolder(path->second)) {
            folders.push_back(isRelative ? root + "/" + path->second : path->second);
        } else {
            refused.push_back(path->second);
        }
    }
    return folders;
}

std::vector<UserNssDatabase> ExistingNssDatabases(const NssLayout& layout,
                                                  std::vector<std::string>& refused,
                                                  std::vector<ForeignFolder>& foreign) {
    std::vector<UserNssDatabase> databases;
    std::vector<FolderIdentity> seen;
    const auto add = [&](const std::string& folder, const char* browser,
                         const std::string& profile) {
        const std::optional<FolderIdentity> identity = IdentityOf(folder);
        // Folders that cannot be identified or hold no cert9.db are skipped without being
        // reported.
        if (!identity || !HoldsNssDatabase(folder)) {
            return;
        }
        for (const FolderIdentity& other : seen) {
            if (other == *identity) {
                return;
            }
        }
        // A foreign folder is also marked as seen, so a second path to it is neither reported
        // again nor added.
        seen.push_back(*identity);
        if (const std::string why = WhyNotUsersOwn(layout.home, folder); !why.empty()) {
            foreign.push_back({folder, why});
            return;
        }
        databases.push_back({folder, browser, profile});
    };
    if (layout.home.empty()) {
        return databases;
    }
    // The order decides which path names a shared folder: when ~/.pki/nssdb links to the XDG
    // database, the entry carries the legacy path.
    add(layout.legacy, "Chromium", {});
    add(layout.xdg, "Chromium", {});
    for (const std::string& root : layout.firefoxRoots) {
        for (const std::string& profile : FirefoxProfileFolders(root, refused)) {
            add(profile, "Firefox", profile);
        }
    }
    return databases;
}

bool ChromiumRunning(const NssLayout& layout) {
    if (layout.chromiumUserData.empty()) {
        return false;
    }
    // Chrome keeps its certificates in the same databases.
    return SingletonLockLive(layout.chromiumUserData + "/SingletonLock") ||
           SingletonLockLive(layout.config + "/google-chrome/SingletonLock");
}

bool FirefoxProfileInUse(const std::string& profileFolder) {
    // The lock link names "<address>:+<pid>".
    if (const std::optional<std::string> target = ReadLink(profileFolder + "/lock")) {
        const size_t plus = target->rfind(":+");
        // "addr:+4242" gives pid "4242"; a dead pid falls through to the .parentlock check.
        if (plus != std::string::npos && ProcessAlive(target->substr(plus + 2))) {
            return true;
        }
    }
    const UniqueFd fd(
        ::open((profileFolder + "/.parentlock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        return false;
    }
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // F_GETLK reports whether a write lock would conflict; l_type stays F_UNLCK when no other
    // process holds one.
    return ::fcntl(fd.get(), F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

std::string DatabaseUser(const NssLayout& layout, const UserNssDatabase& database) {
    if (database.browser == "Firefox" && FirefoxProfileInUse(database.profileFolder)) {
        return "Firefox";
    }
    if (database.browser == "Chromium" && ChromiumRunning(layout)) {
        // Chromium opens the legacy folder whenever it exists, the XDG one otherwise.
        struct stat st = {};
        // lstat, so a link there counts as existing even when its target is gone.
        const bool legacyExists = ::lstat(layout.legacy.c_str(), &st) == 0;
        // When the legacy folder exists only it is Chromium's; the XDG database then goes on to
        // the process check.
        if (SameFolder(database.folder, layout.legacy) || !legacyExists) {
            return "Chromium";
        }
    }
    if (const std::optional<pid_t> process = ProcessUsingFolder(database.folder)) {
        // Process 4242 gives "process 4242".
        return "process " + std::to_string(*process);
    }
    return {};
}

}  // namespace velka
