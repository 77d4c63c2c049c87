/*
 * Takes a snapshot of a database's pkcs11.txt before NSS writes to it, then compares the file
 * afterwards entry by entry and restores the snapshot if entries went missing. Take reads the file
 * through the hostile-input reader and records whether it existed. Lost reads the file again and
 * compares the parsed entries with the snapshot. PutBack writes the snapshot back, or removes a
 * file that was not there before. The snapshot is only as old as Take, so Take must run before the
 * change, and Lost and PutBack after it.
 */
#include "certtool/ModuleListCopy.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "certtool/DatabaseFolderChecks.h"
#include "support/ReplaceFile.h"

namespace velka {

namespace {

// NSS's own lists are a few kilobytes; one that is larger is not NSS's.
constexpr size_t kMaxModuleListBytes = 1 << 20;

// Two entries are equal only when both name and library match, so a module whose library path
// changed counts as lost.
struct Entry {
    std::string name;
    std::string library;
    bool operator==(const Entry&) const = default;
};

// Each module's entry: lines "library=…", "name=…", "parameters=…", "NSS=…", entries
// separated by empty lines.
std::vector<Entry> Entries(const std::string& text) {
    std::vector<Entry> entries;
    std::istringstream lines(text);
    bool inEntry = false;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            inEntry = false;
            continue;
        }
        // The first non-empty line, or one after a blank line, opens a new entry. Lines other than
        // name= and library= are skipped, so an entry with neither still counts, with both fields
        // empty.
        if (!inEntry) {
            entries.emplace_back();
            inEntry = true;
        }
        if (line.rfind("name=", 0) == 0) {
            entries.back().name = line.substr(5);
        } else if (line.rfind("library=", 0) == 0) {
            entries.back().library = line.substr(8);
        }
    }
    return entries;
}

}  // namespace

std::optional<ModuleListCopy> ModuleListCopy::Take(const std::string& folder, std::string& reason) {
    ModuleListCopy copy;
    copy.path_ = folder + "/pkcs11.txt";
    reason.clear();
    std::optional<std::string> text = ReadUsersConfigFile(copy.path_, kMaxModuleListBytes, &reason);
    // A read that yields nothing and leaves reason empty is taken as an absent file. Only a
    // refusal with a reason stops the change.
    if (!text && !reason.empty()) {
        reason = "pkcs11.txt " + reason;
        return std::nullopt;
    }
    copy.existed_ = text.has_value();
    copy.text_ = text.value_or(std::string());
    return copy;
}

std::vector<std::string> ModuleListCopy::Lost(const std::string& ourName) const {
    // A file that cannot be read now parses as no entries, so every earlier module but ours is
    // reported lost.
    const std::vector<Entry> now =
        Entries(ReadUsersConfigFile(path_, kMaxModuleListBytes).value_or(std::string()));
    const std::vector<Entry> before = Entries(text_);
    std::vector<std::string> lost;
    for (const Entry& entry : before) {
        if (entry.name != ourName && std::find(now.begin(), now.end(), entry) == now.end()) {
            lost.push_back(entry.name + " (" + entry.library + ")");
        }
    }
    const auto ours = [&](const std::vector<Entry>& entries) {
        return std::count_if(entries.begin(), entries.end(),
                             [&](const Entry& entry) { return entry.name == ourName; });
    };
    // A list that named ours twice before (an earlier version's race) is not counted against
    // this change.
    if (ours(now) > std::max<std::ptrdiff_t>(1, ours(before))) {
        lost.push_back(ourName + " listed more than once");
    }
    return lost;
}

bool ModuleListCopy::PutBack() const {
    if (!existed_) {
        // When there was no file before the change, the one NSS wrote is removed; a file already
        // gone counts as put back.
        return ::unlink(path_.c_str()) == 0 || errno == ENOENT;
    }
    return ReplaceFileAtomically(
        path_, std::span(reinterpret_cast<const unsigned char*>(text_.data()), text_.size()));
}

}  // namespace velka
