#include "certtool/NssRegistration.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>

#include "certtool/NssModuleDatabase.h"
#include "support/ExecutablePath.h"
#include "support/Logger.h"
#include "support/ProtectedFiles.h"
#include "support/TextEncoding.h"

namespace velka {

namespace {

void Log(const std::string& message, LogLevel level) {
    Logger::Write("NSS 模組註冊: " + message, level);
}

std::string Shown(const std::string& path) {
    return Utf8OrLatin1(path);
}

// Once per database and run, however many steps meet it.
void LogMasterPassword(const std::string& folder) {
    static std::set<std::string> warned;
    if (warned.insert(folder).second) {
        Log(Shown(folder) + " 設有主密碼, 不予變更", LogLevel::Warn);
    }
}

bool Exists(const std::string& path) {
    struct stat st = {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool IsLink(const std::string& path) {
    struct stat st = {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// errno tells a failure's cause, for the log line that reports it.
bool MakePrivateFolder(const std::string& folder) {
    const int error = MakeProtectedDirectory(folder);
    errno = error;
    return error == 0;
}

std::string Parent(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

// Every NSS object of one database is released before the next opens; when NSS stays
// initialised, a module change would land in the wrong database, so nothing more is done.
bool ClosedCleanly() {
    if (NssModuleDatabase::ShutDown()) {
        return true;
    }
    Log("NSS 未能關閉資料庫, 停止處理其餘資料庫", LogLevel::Error);
    return false;
}

void RemoveEarlierCopies(const NssRegistration& registration, std::ostream& out) {
    const std::string& legacy = registration.layout.legacy;
    if (IsLink(legacy) || !HoldsNssDatabase(legacy) || registration.storeCertificates.empty()) {
        return;
    }
    {
        NssModuleDatabase database(legacy, NssModuleDatabase::Mode::Write);
        if (!database.Open()) {
            Log("無法開啟 " + Shown(legacy) + " (" + Utf8OrLatin1(database.Error()) + ")",
                LogLevel::Error);
            return;
        }
        if (database.MasterPassword()) {
            LogMasterPassword(legacy);
            return;
        }
        for (const std::string& fingerprint :
             database.RemoveMarkedCopies(registration.storeCertificates)) {
            Log("已自 " + Shown(legacy) + " 移除先前版本複製的憑證 " + Utf8OrLatin1(fingerprint),
                LogLevel::Info);
            out << "removed the earlier copy of " << fingerprint << " from " << legacy << '\n';
        }
    }
    ClosedCleanly();
}

std::string AsideName(const std::string& legacy) {
    const std::time_t now = std::time(nullptr);
    std::tm local = {};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return legacy + ".velkapc-merged-" + stamp;
}

bool LinkLegacy(const NssLayout& layout, std::ostream& out) {
    if (!MakePrivateFolder(Parent(layout.legacy)) ||
        ::symlink(layout.xdg.c_str(), layout.legacy.c_str()) != 0) {
        Log("無法將 " + Shown(layout.legacy) + " 連結至 " + Shown(layout.xdg) + " (errno " +
                std::to_string(errno) + ")",
            LogLevel::Error);
        return false;
    }
    Log("已將 " + Shown(layout.legacy) + " 連結至 " + Shown(layout.xdg), LogLevel::Info);
    out << "linked " << layout.legacy << " to " << layout.xdg << '\n';
    return true;
}

// A separate ~/.pki/nssdb beside the XDG database: everything of it goes into the XDG one, the
// folder is put aside (never deleted) and replaced by the link.
void MergeLegacyIntoXdg(const NssLayout& layout, std::ostream& out) {
    if (ChromiumRunning(layout)) {
        Log(Shown(layout.legacy) + " 與 " + Shown(layout.xdg) + " 待 Chromium 關閉後再合併",
            LogLevel::Info);
        out << "waiting until Chromium closes to merge " << layout.legacy << " into " << layout.xdg
            << '\n';
        return;
    }
    std::vector<NssModuleDatabase::Module> modules;
    if (HoldsNssDatabase(layout.legacy)) {
        {
            const NssModuleDatabase legacy(layout.legacy, NssModuleDatabase::Mode::Read);
            if (!legacy.Open() || legacy.MasterPassword()) {
                if (legacy.MasterPassword()) {
                    LogMasterPassword(layout.legacy);
                } else {
                    Log("無法開啟 " + Shown(layout.legacy) + " (" + Utf8OrLatin1(legacy.Error()) +
                            ")",
                        LogLevel::Error);
                }
                return;
            }
            modules = legacy.OtherModules();
        }
        if (!ClosedCleanly()) {
            return;
        }
        bool merged = false;
        std::string error;
        {
            NssModuleDatabase xdg(layout.xdg, NssModuleDatabase::Mode::Write);
            if (xdg.Open() && xdg.MasterPassword()) {
                LogMasterPassword(layout.xdg);
                return;
            }
            merged = xdg.Open() && xdg.MergeFrom(layout.legacy);
            for (const NssModuleDatabase::Module& module : modules) {
                if (merged && !xdg.AddModule(module)) {
                    Log("無法將模組 " + Utf8OrLatin1(module.name) + " 加入 " + Shown(layout.xdg) +
                            " (" + Utf8OrLatin1(xdg.Error()) + ")",
                        LogLevel::Warn);
                }
            }
            error = xdg.Error();
        }
        if (!ClosedCleanly()) {
            return;
        }
        if (!merged) {
            if (error == "master password") {
                LogMasterPassword(layout.legacy);
            } else {
                Log("無法將 " + Shown(layout.legacy) + " 合併至 " + Shown(layout.xdg) + " (" +
                        Utf8OrLatin1(error) + ")",
                    LogLevel::Error);
            }
            return;
        }
    }
    const std::string aside = AsideName(layout.legacy);
    if (::renameat2(AT_FDCWD, layout.legacy.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) !=
        0) {
        Log("無法將 " + Shown(layout.legacy) + " 改名為 " + Shown(aside) + " (errno " +
                std::to_string(errno) + ")",
            LogLevel::Error);
        return;
    }
    Log("已將 " + Shown(layout.legacy) + " 合併至 " + Shown(layout.xdg) + ", 原資料夾改名為 " +
            Shown(aside),
        LogLevel::Info);
    out << "merged " << layout.legacy << " into " << layout.xdg << " and kept it as " << aside
        << '\n';
    LinkLegacy(layout, out);
}

enum class Change { Register, Unregister };

bool ChangeEverywhere(const NssRegistration& registration, Change change, std::ostream& out) {
    std::vector<std::string> refused;
    const std::vector<UserNssDatabase> databases =
        ExistingNssDatabases(registration.layout, refused);
    for (const std::string& path : refused) {
        Log("略過 Firefox 設定檔路徑 " + Utf8OrLatin1(path) +
                " (不在其設定資料夾內, 或不是使用者自己的資料夾)",
            LogLevel::Warn);
    }
    bool allDone = true;
    for (const UserNssDatabase& entry : databases) {
        if (DatabaseInUse(registration.layout, entry)) {
            Log(Shown(entry.folder) + " 使用中 (" + Utf8OrLatin1(entry.browser) +
                    " 執行中), 待下次再處理",
                LogLevel::Info);
            out << "waiting until " << entry.browser << " closes: " << entry.folder << '\n';
            continue;
        }
        {
            NssModuleDatabase database(entry.folder, NssModuleDatabase::Mode::Write);
            if (!database.Open()) {
                Log("無法開啟 " + Shown(entry.folder) + " (" + Utf8OrLatin1(database.Error()) + ")",
                    LogLevel::Error);
                out << "cannot open " << entry.folder << '\n';
                allDone = false;
            } else if (database.MasterPassword()) {
                LogMasterPassword(entry.folder);
                out << "left alone (master password): " << entry.folder << '\n';
            } else if (change == Change::Register) {
                const bool had = database.RegisteredPath() == registration.modulePath;
                if (!database.Register(registration.modulePath)) {
                    Log("無法註冊於 " + Shown(entry.folder) + " (" +
                            Utf8OrLatin1(database.Error()) + ")",
                        LogLevel::Error);
                    out << "cannot register in " << entry.folder << '\n';
                    allDone = false;
                } else if (!had) {
                    Log("已註冊於 " + Shown(entry.folder), LogLevel::Info);
                    out << "registered: " << entry.folder << '\n';
                } else {
                    out << "already registered: " << entry.folder << '\n';
                }
            } else {
                const bool had = database.RegisteredPath().has_value();
                if (!database.Unregister()) {
                    Log("無法自 " + Shown(entry.folder) + " 移除註冊 (" +
                            Utf8OrLatin1(database.Error()) + ")",
                        LogLevel::Error);
                    out << "cannot unregister from " << entry.folder << '\n';
                    allDone = false;
                } else if (had) {
                    Log("已自 " + Shown(entry.folder) + " 移除註冊", LogLevel::Info);
                    out << "unregistered: " << entry.folder << '\n';
                } else {
                    out << "not registered: " << entry.folder << '\n';
                }
            }
        }
        if (!ClosedCleanly()) {
            return false;
        }
    }
    return allDone;
}

}  // namespace

void PrepareEngineDatabase(const NssRegistration& registration, bool createEngineDatabase,
                           std::ostream& out) {
    const NssLayout& layout = registration.layout;
    if (layout.home.empty()) {
        return;
    }
    RemoveEarlierCopies(registration, out);
    const bool legacyExists = Exists(layout.legacy);
    const bool xdgExists = HoldsNssDatabase(layout.xdg);
    if (!legacyExists && xdgExists) {
        LinkLegacy(layout, out);
    } else if (legacyExists && !IsLink(layout.legacy) && xdgExists) {
        MergeLegacyIntoXdg(layout, out);
    } else if (!legacyExists && createEngineDatabase) {
        if (MakePrivateFolder(Parent(layout.legacy)) && MakePrivateFolder(layout.legacy)) {
            Log("已建立 " + Shown(layout.legacy) + " 供內嵌瀏覽器使用", LogLevel::Info);
            NssModuleDatabase created(layout.legacy, NssModuleDatabase::Mode::Write);
            if (!created.Open()) {
                Log("無法開啟 " + Shown(layout.legacy) + " (" + Utf8OrLatin1(created.Error()) + ")",
                    LogLevel::Error);
            }
        }
        ClosedCleanly();
    }
}

bool RegisterEverywhere(const NssRegistration& registration, std::ostream& out) {
    if (::access(registration.modulePath.c_str(), R_OK) != 0) {
        Log("找不到模組 " + Shown(registration.modulePath), LogLevel::Error);
        out << "the module " << registration.modulePath << " is missing\n";
        return false;
    }
    return ChangeEverywhere(registration, Change::Register, out);
}

bool UnregisterEverywhere(const NssRegistration& registration, std::ostream& out) {
    return ChangeEverywhere(registration, Change::Unregister, out);
}

std::vector<std::string> P11KitModuleFiles(const NssLayout& layout) {
    std::vector<std::string> files;
    if (!layout.config.empty()) {
        files.push_back(layout.config + "/pkcs11/modules/velkapc.module");
    }
    files.push_back("/usr/share/p11-kit/modules/velkapc.module");
    return files;
}

void ShowRegistrations(const NssRegistration& registration, std::ostream& out) {
    out << "module: " << registration.modulePath
        << (::access(registration.modulePath.c_str(), R_OK) == 0 ? "" : " (missing)") << '\n';
    std::vector<std::string> refused;
    const std::vector<UserNssDatabase> databases =
        ExistingNssDatabases(registration.layout, refused);
    if (databases.empty()) {
        out << "no NSS database of yours exists\n";
    }
    for (const UserNssDatabase& entry : databases) {
        std::string state;
        {
            const NssModuleDatabase database(entry.folder, NssModuleDatabase::Mode::Read);
            const std::optional<std::string> held = database.RegisteredPath();
            const bool waits = DatabaseInUse(registration.layout, entry);
            if (!database.Open()) {
                state = "unreadable";
            } else if (database.MasterPassword()) {
                state = "master password, left alone";
            } else if (held) {
                state = *held == registration.modulePath ? "registered" : "registered as " + *held;
            } else {
                state = waits ? "waiting until " + entry.browser + " closes" : "not registered";
            }
        }
        if (!ClosedCleanly()) {
            return;
        }
        out << state << ": " << entry.folder << " (" << entry.browser << ")\n";
    }
    for (const std::string& path : refused) {
        out << "passed over: Firefox profile path " << path << '\n';
    }
    for (const std::string& file : P11KitModuleFiles(registration.layout)) {
        if (Exists(file)) {
            out << "p11-kit: " << file << '\n';
        }
    }
}

}  // namespace velka
