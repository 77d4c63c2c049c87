#pragma once

#include <string>
#include <vector>

namespace velka {

// Where the user's programs keep their NSS databases, from the home folder and the XDG
// variables, as the browsers themselves work them out.
struct NssLayout {
    std::string home;
    // ${XDG_CONFIG_HOME:-~/.config}
    std::string config;
    // ~/.pki/nssdb: Chromium before 146, Chrome, and our own embedded browser (which knows no
    // other place); Chromium 146 and later too, whenever the folder exists.
    std::string legacy;
    // ${XDG_DATA_HOME:-~/.local/share}/pki/nssdb: where Chromium 146 and later start.
    std::string xdg;
    // Chromium's user data folder, where its singleton lock tells whether it runs.
    std::string chromiumUserData;
    // The folders holding a profiles.ini of Firefox.
    std::vector<std::string> firefoxRoots;
};

// The layout of the current user; every path is empty without a home folder.
NssLayout CurrentNssLayout();

// One database of the user that exists, with what tells whether its browser has it open.
struct UserNssDatabase {
    std::string folder;
    // "Chromium" or "Firefox": whose lock decides whether the database may change now.
    std::string browser;
    // The Firefox profile folder whose lock counts; empty for Chromium's databases.
    std::string profileFolder;
};

// Whether the folder (a real folder, or a link to one) holds an NSS database in SQL form.
bool HoldsNssDatabase(const std::string& folder);

// The Firefox profile folders that profiles.ini in root lists, in its order. A Path that leaves
// root (relative) or is no plain folder of the user (absolute or relative: a link, another
// owner's folder) is passed over and reported in refused, as found in the file.
std::vector<std::string> FirefoxProfileFolders(const std::string& root,
                                               std::vector<std::string>& refused);

// A database folder that is not the user's own (WhyNotUsersOwn), with why.
struct ForeignFolder {
    std::string folder;
    std::string why;
};

// Every database of the user that exists, each once even when two paths name it (a link, a
// bind mount): ~/.pki/nssdb, the XDG one, then each Firefox profile's. refused receives the
// profile paths passed over, foreign the databases that are not the user's own.
std::vector<UserNssDatabase> ExistingNssDatabases(const NssLayout& layout,
                                                  std::vector<std::string>& refused,
                                                  std::vector<ForeignFolder>& foreign);

// Whether Chromium (or Chrome, which uses the same databases) runs for this user: its singleton
// lock names a live process of this host, or a process of another host sharing the home.
bool ChromiumRunning(const NssLayout& layout);

// Whether Firefox has the profile open (its lock link names a live process, or another process
// holds the lock on .parentlock).
bool FirefoxProfileInUse(const std::string& profileFolder);

// Who has the database open now, so that its certificates and keys must not change and it must
// not move: its browser (by the browser's lock) or any process holding one of its files. Empty
// when nobody.
std::string DatabaseUser(const NssLayout& layout, const UserNssDatabase& database);

}  // namespace velka
