/*
 * Keeps this client's PKCS #11 module registered in each NSS database the user owns, and tidies
 * how the engine's database under ~/.pki relates to the XDG one. WaitForRegistrationTurn gives a
 * per-user lock that makes runs take turns. PrepareEngineDatabase removes certificate copies
 * marked by earlier versions, then links, restores or puts aside the legacy folder.
 * RegisterEverywhere and UnregisterEverywhere pass each database from ExistingNssDatabases through
 * ChangeOne. NSS is process-wide, so each NssModuleDatabase lives in its own block and is followed
 * by ClosedCleanly. ShowRegistrations reports the same state without changing it.
 */
#include "certtool/NssRegistration.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "certtool/DatabaseFolderChecks.h"
#include "certtool/ModuleListCopy.h"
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
    // The set is keyed by the folder string as given, so two paths to one folder are warned about
    // separately.
    static std::set<std::string> warned;
    if (warned.insert(folder).second) {
        Log(Shown(folder) + " 設有主密碼, 不予變更", LogLevel::Warn);
    }
}

bool Exists(const std::string& path) {
    struct stat st = {};
    // lstat does not follow a final link, so a link that leads nowhere still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

bool IsLink(const std::string& path) {
    struct stat st = {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// errno tells a failure's cause, for the log line that reports it.
bool MakePrivateFolder(const std::string& folder) {
    const int error = MakeProtectedDirectory(folder);
    // MakeProtectedDirectory returns its error instead of setting errno. It is copied into errno
    // so callers can log it like a system call's error.
    errno = error;
    return error == 0;
}

std::string Parent(const std::string& path) {
    // Gives everything before the last slash. A path without a slash comes back whole, because
    // npos takes the full length.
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

// How long a run waits for another run of the same user before it leaves the work to the next
// start: a run takes seconds.
constexpr std::chrono::seconds kTurnWait{60};

// The files NSS keeps in a database folder of the SQL form; anything else there (an old-format
// cert8.db, a file of the user's) keeps the folder where it is.
bool OnlyNssFiles(const std::string& folder) {
    std::error_code error;
    // A folder that cannot be listed yields no entries, and the recorded error then makes the
    // answer false.
    for (const std::filesystem::directory_entry& entry :
         std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name != "cert9.db" && name != "key4.db" && name != "pkcs11.txt") {
            return false;
        }
    }
    return !error;
}

// The engine's database as one the registration knows: Chromium's lock counts for it.
UserNssDatabase LegacyDatabase(const NssLayout& layout) {
    return {layout.legacy, "Chromium", {}};
}

// Why the database must not have its certificates or keys changed or be moved now; empty when
// it may.
std::string WhyNotNow(const NssLayout& layout, const UserNssDatabase& database) {
    // Use is checked first, so a folder that is both in use and on a full disk is reported as in
    // use.
    if (const std::string user = DatabaseUser(layout, database); !user.empty()) {
        return "使用中 (" + user + ")";
    }
    if (NearlyFull(database.folder)) {
        return "磁碟空間不足";
    }
    return {};
}

void RemoveEarlierCopies(const NssRegistration& registration, std::ostream& out) {
    const NssLayout& layout = registration.layout;
    const std::string& legacy = layout.legacy;
    // Nothing is done for a linked ~/.pki/nssdb, a folder without an NSS database, an empty
    // certificate store, or a folder that is not the user's own.
    if (IsLink(legacy) || !HoldsNssDatabase(legacy) || registration.storeCertificates.empty() ||
        !WhyNotUsersOwn(layout.home, legacy).empty()) {
        return;
    }
    // While the database is in use or the disk is nearly full, the copies stay for a later run.
    // This is logged and printed without opening the database.
    if (const std::string why = WhyNotNow(layout, LegacyDatabase(layout)); !why.empty()) {
        Log(Shown(legacy) + " " + why + ", 先前版本複製的憑證待下次再處理", LogLevel::Info);
        out << "earlier copies in " << legacy << " wait: the database is in use or the disk "
            << "is nearly full\n";
        return;
    }
    {
        // The database lives in this block so it is destroyed, and NSS shut down, before
        // ClosedCleanly checks.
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
        const NssModuleDatabase::Copies copies = database.RemoveMarkedCopies(
            registration.storeCertificates,
            registration.storeKeyOpens ? registration.storeKeyOpens
                                       : [](const std::vector<unsigned char>&) { return false; });
        for (const std::string& fingerprint : copies.removed) {
            Log("已自 " + Shown(legacy) + " 移除先前版本複製的憑證 " + Utf8OrLatin1(fingerprint),
                LogLevel::Info);
            out << "removed the earlier copy of " << fingerprint << " from " << legacy << '\n';
        }
        for (const std::string& fingerprint : copies.kept) {
            Log("保留 " + Shown(legacy) + " 中先前版本複製的憑證 " + Utf8OrLatin1(fingerprint) +
                    " 及其私密金鑰: 憑證存放區中該憑證的金鑰無法開啟",
                LogLevel::Info);
            out << "kept the earlier copy of " << fingerprint << " in " << legacy
                << ": the store's own key for it does not open\n";
        }
    }
    // The result is not needed here: if NSS stayed initialised, the next NssModuleDatabase
    // constructor refuses to open, so no later change happens.
    ClosedCleanly();
}

std::string AsideName(const std::string& legacy) {
    // The stamp is local time to the second. Two put-asides in one second get the same name, and
    // RENAME_NOREPLACE then refuses rather than overwrite.
    const std::time_t now = std::time(nullptr);
    std::tm local = {};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return legacy + ".velkapc-empty-" + stamp;
}

// The link's content: relative, so that it keeps working when the home folder moves.
std::string LinkText(const NssLayout& layout) {
    // Example: with legacy /h/.pki/nssdb and xdg /h/.local/share/pki/nssdb, the text is
    // ../.local/share/pki/nssdb, relative to /h/.pki.
    return std::filesystem::path(layout.xdg).lexically_relative(Parent(layout.legacy)).string();
}

// ~/.pki, where the link or the engine's database goes: created private when absent, else it
// must be the user's own.
bool LegacyParentReady(const NssLayout& layout) {
    const std::string parent = Parent(layout.legacy);
    // An absent ~/.pki is created private. The errno left by MakePrivateFolder goes into the log
    // line.
    if (!Exists(parent) && !MakePrivateFolder(parent)) {
        Log("無法建立 " + Shown(parent) + " (errno " + std::to_string(errno) + ")",
            LogLevel::Error);
        return false;
    }
    if (const std::string why = WhyNotUsersOwn(layout.home, parent); !why.empty()) {
        Log("略過 " + Shown(parent) + " (" + Utf8OrLatin1(why) + ")", LogLevel::Warn);
        return false;
    }
    return true;
}

// Makes the link, or replaces a link of ours at once (a new link renamed over it).
bool LinkLegacy(const NssLayout& layout, bool replace, std::ostream& out) {
    if (!LegacyParentReady(layout)) {
        return false;
    }
    const std::string text = LinkText(layout);
    const std::string temporary = layout.legacy + ".velkapc-link";
    ::unlink(temporary.c_str());
    // Replacing renames a fresh link over the old one, so the path never goes missing in between.
    // A first link is made in place and fails if anything already sits there.
    const bool made = replace ? ::symlink(text.c_str(), temporary.c_str()) == 0 &&
                                    ::rename(temporary.c_str(), layout.legacy.c_str()) == 0
                              : ::symlink(text.c_str(), layout.legacy.c_str()) == 0;
    if (!made) {
        // errno is saved before the cleanup unlink can overwrite it.
        const int error = errno;
        ::unlink(temporary.c_str());
        Log("無法將 " + Shown(layout.legacy) + " 連結至 " + Shown(layout.xdg) + " (errno " +
                std::to_string(error) + ")",
            LogLevel::Error);
        return false;
    }
    Log("已將 " + Shown(layout.legacy) + " 連結至 " + Shown(layout.xdg), LogLevel::Info);
    out << "linked " << layout.legacy << " to " << layout.xdg << '\n';
    return true;
}

// A link ~/.pki/nssdb that this client made: to the XDG database, relative, or absolute as
// earlier versions made it (also one whose home folder has moved since).
bool OurLink(const NssLayout& layout, const std::string& target) {
    const std::string tail = "/pki/nssdb";
    // Any absolute target ending in /pki/nssdb counts as ours, whatever home folder it names.
    // target is never empty here, because LinkTarget returns nothing for an empty one.
    return target == LinkText(layout) || target == layout.xdg ||
           (target.front() == '/' && target.size() > tail.size() &&
            target.compare(target.size() - tail.size(), tail.size(), tail) == 0);
}

std::optional<std::string> LinkTarget(const std::string& path) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(path, error);
    // A path that is not a link, or whose link cannot be read, gives nothing. Callers use that to
    // tell a link from a real folder.
    if (error || target.empty()) {
        return std::nullopt;
    }
    return target.string();
}

// A separate ~/.pki/nssdb gives way to the link only when it holds nothing of its own (after
// the earlier copies went) and nobody has it open; it is put aside, never deleted.
void LetEmptyLegacyGiveWay(const NssLayout& layout, std::ostream& out) {
    // Only a user-owned NSS database folder that holds nothing but NSS's three files, is not in
    // use, and sits on a disk with room qualifies.
    if (!HoldsNssDatabase(layout.legacy) || !OnlyNssFiles(layout.legacy) ||
        !WhyNotUsersOwn(layout.home, layout.legacy).empty() ||
        !WhyNotNow(layout, LegacyDatabase(layout)).empty()) {
        return;
    }
    bool empty = false;
    {
        const NssModuleDatabase legacy(layout.legacy, NssModuleDatabase::Mode::Read);
        // Read mode is enough because HoldsNothing only lists. A database with a master password
        // gets false from HoldsNothing and so stays.
        if (legacy.Open() && legacy.MasterPassword()) {
            LogMasterPassword(layout.legacy);
        }
        empty = legacy.Open() && legacy.HoldsNothing();
    }
    // Use and disk room are checked again after NSS has closed, since a browser may have opened
    // the folder while it was being read.
    if (!ClosedCleanly() || !empty || !WhyNotNow(layout, LegacyDatabase(layout)).empty()) {
        return;
    }
    const std::string aside = AsideName(layout.legacy);
    if (::renameat2(AT_FDCWD, layout.legacy.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) !=
        0) {
        Log("無法將 " + Shown(layout.legacy) + " 改名為 " + Shown(aside) + " (errno " +
                std::to_string(errno) + ")",
            LogLevel::Error);
        return;
    }
    Log(Shown(layout.legacy) + " 沒有使用者自己的憑證、金鑰或模組, 改名為 " + Shown(aside) +
            " 並連結至 " + Shown(layout.xdg),
        LogLevel::Info);
    out << "put the empty " << layout.legacy << " aside as " << aside << '\n';
    // The link is made only after the folder has moved aside. replace is false, so symlink fails
    // rather than replace anything that appeared at the path meanwhile.
    LinkLegacy(layout, false, out);
}

// Earlier versions "merged" ~/.pki/nssdb into itself when the XDG path was a link to it: the
// folder went aside and ~/.pki/nssdb became a link to the XDG path, which leads back to the link.
// The newest folder put aside is the user's database, and it comes back.
void BringBackFolderPutAsideIntoALoop(const NssLayout& layout, std::ostream& out) {
    const std::string parent = Parent(layout.legacy);
    const std::string prefix = "nssdb.velkapc-merged-";
    std::string newest;
    std::error_code error;
    for (const std::filesystem::directory_entry& entry :
         std::filesystem::directory_iterator(parent, error)) {
        const std::string name = entry.path().filename().string();
        // String order stands for age here: the greatest name after the prefix is taken as the
        // newest. Only folders holding an NSS database of the user's own count.
        if (name.rfind(prefix, 0) == 0 && name > newest && HoldsNssDatabase(parent + "/" + name) &&
            WhyNotUsersOwn(layout.home, parent + "/" + name).empty()) {
            newest = name;
        }
    }
    if (newest.empty()) {
        return;
    }
    const std::string aside = parent + "/" + newest;
    // The looping link is removed first so the folder can take its name. RENAME_NOREPLACE refuses
    // if anything else took the path in between.
    if (::unlink(layout.legacy.c_str()) != 0 ||
        ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, layout.legacy.c_str(), RENAME_NOREPLACE) !=
            0) {
        Log("無法將 " + Shown(aside) + " 改回 " + Shown(layout.legacy) + " (errno " +
                std::to_string(errno) + ")",
            LogLevel::Error);
        return;
    }
    Log("已將先前版本改名的 " + Shown(aside) + " 改回 " + Shown(layout.legacy) +
            " (原連結指回自身, 資料庫無法使用)",
        LogLevel::Info);
    out << "brought " << aside << " back as " << layout.legacy << '\n';
}

enum class Change { Register, Unregister };

// The module entry of one database, written through NSS; the module list is checked after the
// change and put back when it lost an entry.
bool ChangeOne(const NssRegistration& registration, const UserNssDatabase& entry, Change change,
               std::ostream& out) {
    // The disk is checked before the copy is taken, so a nearly full disk is never written. This
    // case returns false and counts as not done.
    if (NearlyFull(entry.folder)) {
        Log(Shown(entry.folder) + " 所在的磁碟空間不足, 不予變更", LogLevel::Warn);
        out << "left alone (file system nearly full): " << entry.folder << '\n';
        return false;
    }
    std::string why;
    const std::optional<ModuleListCopy> before = ModuleListCopy::Take(entry.folder, why);
    if (!before) {
        Log("略過 " + Shown(entry.folder) + " (" + Utf8OrLatin1(why) + ")", LogLevel::Warn);
        out << "passed over (" << why << "): " << entry.folder << '\n';
        // A database refused by Take is reported but counts as done, so it does not fail the run.
        return true;
    }
    bool done = true;
    {
        NssModuleDatabase database(entry.folder, NssModuleDatabase::Mode::Write);
        if (!database.Open()) {
            Log("無法開啟 " + Shown(entry.folder) + " (" + Utf8OrLatin1(database.Error()) + ")",
                LogLevel::Error);
            out << "cannot open " << entry.folder << '\n';
            done = false;
        } else if (database.MasterPassword()) {
            LogMasterPassword(entry.folder);
            out << "left alone (master password): " << entry.folder << '\n';
        } else if (change == Change::Register) {
            // Comparing with the path before registering tells a fresh registration from one
            // already there. It only changes the message.
            const bool had = database.RegisteredPath() == registration.modulePath;
            if (!database.Register(registration.modulePath)) {
                Log("無法註冊於 " + Shown(entry.folder) + " (" + Utf8OrLatin1(database.Error()) +
                        ")",
                    LogLevel::Error);
                out << "cannot register in " << entry.folder << '\n';
                done = false;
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
                done = false;
            } else if (had) {
                Log("已自 " + Shown(entry.folder) + " 移除註冊", LogLevel::Info);
                out << "unregistered: " << entry.folder << '\n';
            } else {
                out << "not registered: " << entry.folder << '\n';
            }
        }
    }
    // The module list is checked only after NSS has closed the database, so Lost sees what NSS
    // finally wrote. If NSS stayed initialised, nothing further is done.
    if (!ClosedCleanly()) {
        return false;
    }
    // Lost leaves out kNssModuleName, so adding or removing our own entry is not a loss, but a
    // duplicate of ours is.
    const std::vector<std::string> lost = before->Lost(kNssModuleName);
    if (!lost.empty()) {
        std::string what;
        for (const std::string& module : lost) {
            what += (what.empty() ? "" : ", ") + module;
        }
        // The copy taken before the change is written back whole, which also undoes this change's
        // own entry. Either way the change counts as failed.
        const bool putBack = before->PutBack();
        Log(Shown(entry.folder) + "/pkcs11.txt 變更後少了模組 " + Utf8OrLatin1(what) +
                (putBack ? ", 已還原變更前的內容" : ", 且無法還原變更前的內容"),
            LogLevel::Error);
        out << "the module list of " << entry.folder << " lost " << what
            << (putBack ? "; put back as it was\n" : "; could not put it back\n");
        return false;
    }
    return done;
}

void LogPassedOver(const std::vector<std::string>& refused,
                   const std::vector<ForeignFolder>& foreign) {
    for (const std::string& path : refused) {
        Log("略過 Firefox 設定檔路徑 " + Utf8OrLatin1(path) +
                " (不在其設定資料夾內, 或不是使用者自己的資料夾)",
            LogLevel::Warn);
    }
    for (const ForeignFolder& folder : foreign) {
        Log("略過 " + Shown(folder.folder) +
                " (不是使用者自己的資料夾: " + Utf8OrLatin1(folder.why) + ")",
            LogLevel::Warn);
    }
}

bool ChangeEverywhere(const NssRegistration& registration, Change change, std::ostream& out) {
    std::vector<std::string> refused;
    std::vector<ForeignFolder> foreign;
    const std::vector<UserNssDatabase> databases =
        ExistingNssDatabases(registration.layout, refused, foreign);
    LogPassedOver(refused, foreign);
    // Foreign folders are printed to out here; refused profile paths are only logged.
    for (const ForeignFolder& folder : foreign) {
        out << "passed over (" << folder.why << "): " << folder.folder << '\n';
    }
    bool allDone = true;
    for (const UserNssDatabase& entry : databases) {
        // A failed database does not stop the walk unless NSS is still initialised. In that case
        // the constructor would refuse every later database anyway.
        if (!ChangeOne(registration, entry, change, out)) {
            allDone = false;
            if (!NssModuleDatabase::ShutDown()) {
                return false;
            }
        }
    }
    return allDone;
}

}  // namespace

UniqueFd WaitForRegistrationTurn(const NssLayout& layout) {
    // Without a home folder there is nowhere for the lock. An empty handle is returned, as for
    // every other failure and for a timeout.
    if (layout.home.empty()) {
        return UniqueFd();
    }
    const std::string folder = layout.home + "/.velkapc";
    if (!MakePrivateFolder(folder)) {
        Log("無法建立 " + Shown(folder) + " (errno " + std::to_string(errno) + ")",
            LogLevel::Error);
        return UniqueFd();
    }
    const std::string path = folder + "/nss-registration.lock";
    UniqueFd lock(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    struct stat st = {};
    if (!lock || ::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid()) {
        Log("無法開啟 " + Shown(path), LogLevel::Error);
        return UniqueFd();
    }
    const auto until = std::chrono::steady_clock::now() + kTurnWait;
    // Tries without blocking every 100 ms until kTurnWait runs out. EINTR counts as busy, and any
    // other error ends the wait. Example: a run holding the lock for 5 s means about 50 retries.
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            Log("無法鎖定 " + Shown(path) + " (errno " + std::to_string(errno) + ")",
                LogLevel::Error);
            return UniqueFd();
        }
        if (std::chrono::steady_clock::now() >= until) {
            Log("另一個 velkapc-certs 仍在處理註冊, 本次不處理", LogLevel::Info);
            return UniqueFd();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The returned descriptor carries the flock, which lasts as long as the descriptor stays open.
    return lock;
}

void PrepareEngineDatabase(const NssRegistration& registration, bool createEngineDatabase,
                           std::ostream& out) {
    const NssLayout& layout = registration.layout;
    if (layout.home.empty()) {
        return;
    }
    // Earlier copies are removed first, so the emptiness test in LetEmptyLegacyGiveWay sees the
    // folder without them.
    RemoveEarlierCopies(registration, out);
    if (SameFolder(layout.legacy, layout.xdg)) {
        // One database already (a link either way, a bind mount); only an absolute link of ours
        // becomes relative, so that it survives a move of the home folder.
        const std::optional<std::string> target = LinkTarget(layout.legacy);
        // A leading '/' selects only absolute links; relative ones are already in the wanted form.
        if (target && target->front() == '/' && OurLink(layout, *target)) {
            LinkLegacy(layout, true, out);
        }
        return;
    }
    // Asked only here: once the link exists, the usual start stops above.
    const bool xdgUsable =
        HoldsNssDatabase(layout.xdg) && WhyNotUsersOwn(layout.home, layout.xdg).empty();
    // With no ~/.pki/nssdb at all, it is linked to a usable XDG database, or an empty private
    // database is created there when asked. With neither, nothing is made.
    if (!Exists(layout.legacy)) {
        if (xdgUsable) {
            LinkLegacy(layout, false, out);
        } else if (createEngineDatabase && LegacyParentReady(layout) &&
                   MakePrivateFolder(layout.legacy)) {
            Log("已建立 " + Shown(layout.legacy) + " 供內嵌瀏覽器使用", LogLevel::Info);
            {
                // Opening in write mode is what makes NSS create the database files in the new
                // folder.
                NssModuleDatabase created(layout.legacy, NssModuleDatabase::Mode::Write);
                if (!created.Open()) {
                    Log("無法開啟 " + Shown(layout.legacy) + " (" + Utf8OrLatin1(created.Error()) +
                            ")",
                        LogLevel::Error);
                }
            }
            ClosedCleanly();
        }
        return;
    }
    if (const std::optional<std::string> target = LinkTarget(layout.legacy)) {
        // A link of ours that leads nowhere now (the home folder moved) is made again.
        if (IdentityOf(layout.legacy) || !OurLink(layout, *target)) {
            return;
        }
        if (xdgUsable) {
            LinkLegacy(layout, true, out);
        } else if (!IdentityOf(layout.xdg)) {
            BringBackFolderPutAsideIntoALoop(layout, out);
        }
        return;
    }
    // ~/.pki/nssdb is a real folder separate from the XDG database here. It gives way to the link
    // only when LetEmptyLegacyGiveWay finds it empty.
    if (xdgUsable) {
        LetEmptyLegacyGiveWay(layout, out);
    }
}

bool RegisterEverywhere(const NssRegistration& registration, std::ostream& out) {
    // A module file that is absent or unreadable stops registration before any database is
    // touched. Unregistering needs no such check.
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
        // The per-user p11-kit module file is listed only when a config folder is known; the
        // system one always is.
        files.push_back(layout.config + "/pkcs11/modules/velkapc.module");
    }
    files.push_back("/usr/share/p11-kit/modules/velkapc.module");
    return files;
}

void ShowRegistrations(const NssRegistration& registration, std::ostream& out) {
    const NssLayout& layout = registration.layout;
    out << "module: " << registration.modulePath
        << (::access(registration.modulePath.c_str(), R_OK) == 0 ? "" : " (missing)") << '\n';
    std::vector<std::string> refused;
    std::vector<ForeignFolder> foreign;
    const std::vector<UserNssDatabase> databases = ExistingNssDatabases(layout, refused, foreign);
    if (databases.empty()) {
        out << "no NSS database of yours exists\n";
    }
    for (const UserNssDatabase& entry : databases) {
        std::string state;
        std::string why;
        // Take is used only as the same gate ChangeOne applies, so a database refused there shows
        // as passed over here; the copy itself is discarded.
        if (!ModuleListCopy::Take(entry.folder, why)) {
            out << "passed over (" << why << "): " << entry.folder << '\n';
            continue;
        }
        {
            // RegisteredPath gives nothing for a database that did not open, so asking it before
            // Open is checked only yields nothing.
            const NssModuleDatabase database(entry.folder, NssModuleDatabase::Mode::Read);
            const std::optional<std::string> held = database.RegisteredPath();
            if (!database.Open()) {
                state = "unreadable";
            } else if (database.MasterPassword()) {
                state = "master password, left alone";
            } else if (held) {
                state = *held == registration.modulePath ? "registered" : "registered as " + *held;
            } else {
                state = "not registered";
            }
        }
        // A database NSS failed to close ends the listing, because the next database could not be
        // opened.
        if (!ClosedCleanly()) {
            return;
        }
        out << state << ": " << entry.folder << " (" << entry.browser << ")\n";
    }
    for (const ForeignFolder& folder : foreign) {
        out << "passed over, not yours alone (" << folder.why << "): " << folder.folder << '\n';
    }
    for (const std::string& path : refused) {
        out << "passed over: Firefox profile path " << path << '\n';
    }
    // Two separate real databases are only described with guidance; the registration never merges
    // them.
    if (!layout.home.empty() && !IsLink(layout.legacy) && HoldsNssDatabase(layout.legacy) &&
        HoldsNssDatabase(layout.xdg) && !SameFolder(layout.legacy, layout.xdg)) {
        out << "separate databases: " << layout.legacy << " and " << layout.xdg
            << " are two databases,\n"
               "  each with certificates of your own; velkapc is registered in both and never\n"
               "  merges them. Chromium, Chrome and velkapc's own browser use "
            << layout.legacy
            << "\n"
               "  while it exists. To have one database, copy what you need from one into the\n"
               "  other (pk12util -o, then pk12util -i), close your browsers and move "
            << layout.legacy
            << "\n"
               "  away: velkapc links it to "
            << layout.xdg << " at its next start.\n";
    }
    if (!layout.home.empty() && !IsLink(layout.legacy) && !HoldsNssDatabase(layout.legacy) &&
        Exists(layout.legacy + "/cert8.db")) {
        out << "old-format database (cert8.db), left alone: " << layout.legacy
            << "\n  Browsers of today no longer read that form; NSS's certutil can convert it to "
               "the\n"
               "  current one (cert9.db).\n";
    }
    for (const std::string& file : P11KitModuleFiles(layout)) {
        if (Exists(file)) {
            out << "p11-kit: " << file << '\n';
        }
    }
}

}  // namespace velka
