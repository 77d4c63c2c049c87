#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <regex>
#include <set>

#include "StoreFixture.h"
#include "StoreKeyHelpers.h"
#include "support/ByteText.h"
#include "support/Digest.h"

namespace velka::test {

namespace fs = std::filesystem;

// NSS's tools load every module a database names, the token's too: in the sanitizer build that
// module needs the sanitizers' runtime first.
inline std::string NssTool(const std::string& command) {
#ifdef VELKA_SANITIZER_RUNTIME
    return "LD_PRELOAD=" VELKA_SANITIZER_RUNTIME " ASAN_OPTIONS=detect_leaks=0 " + command;
#else
    return command;
#endif
}

// A module NSS loads for real, standing in for the token's where only its registration matters.
constexpr const char* kStandInModule = "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-trust.so";

// velkapc-certs run as the user would, in a temporary home, with the real NSS tools reading
// back what it did. The tool is copied beside a module of the name it looks for.
class TokenRegistrationFixture : public StoreFixture {
  protected:
    TokenRegistrationFixture() {
        fs::create_directories(Bin());
        fs::copy_file(VELKA_CERTS_TOOL, Bin() + "/velkapc-certs");
        fs::create_symlink(kStandInModule, Module());
    }

    std::string Bin() const { return home / "opt"; }
    std::string Module() const { return Bin() + "/libvelkapc-pkcs11.so"; }
    std::string Legacy() const { return home / ".pki/nssdb"; }
    std::string Xdg() const { return home / ".local/share/pki/nssdb"; }
    std::string FirefoxRoot() const { return home / ".mozilla/firefox"; }

    // The tool's command line for the home folder (the test's own unless given).
    std::string ToolCommand(const std::string& command, const std::string& homeFolder = {}) const {
        return "env -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME='" +
               (homeFolder.empty() ? home.path() : homeFolder) + "' '" + Bin() +
               "/velkapc-certs' " + command;
    }
    CommandResult Tool(const std::string& command, const std::string& homeFolder = {}) const {
        return RunCommand(ToolCommand(command, homeFolder));
    }

    void MakeDatabase(const std::string& folder, const std::string& password = "") const {
        fs::create_directories(folder);
        const std::string passwordFile = home / "password.txt";
        WriteFileBytes(passwordFile, password + "\n");
        const CommandResult made = RunCommand(
            "certutil -N -d 'sql:" + folder + "' " +
            (password.empty() ? std::string("--empty-password") : "-f '" + passwordFile + "'"));
        ASSERT_EQ(made.status, 0) << made.output;
    }

    // A certificate with its key, as the user imports one with pk12util.
    void ImportWithKey(const std::string& folder, const IssuedCert& issued,
                       const std::string& nickname) const {
        Pkcs12Spec params;
        params.entity = &issued;
        params.friendlyName = nickname;
        const std::string file = home / "import.p12";
        WriteFileBytes(file, MakePkcs12(params));
        const CommandResult imported =
            RunCommand("pk12util -i '" + file + "' -d 'sql:" + folder + "' -W Pa55word -K ''");
        ASSERT_EQ(imported.status, 0) << imported.output;
    }

    // A module of the user's own in the database.
    static void AddUserModule(const std::string& folder, const std::string& name = "user module") {
        const CommandResult added =
            RunCommand(NssTool("modutil -force -add '" + name + "' -libfile " + kStandInModule +
                               " -dbdir 'sql:" + folder + "'"));
        ASSERT_EQ(added.status, 0) << added.output;
    }

    static std::string Modules(const std::string& folder) {
        return RunCommand(NssTool("modutil -list -dbdir 'sql:" + folder + "'")).output;
    }
    static std::string Certificates(const std::string& folder) {
        return RunCommand(NssTool("certutil -L -d 'sql:" + folder + "'")).output;
    }
    // The key identifiers of the database's own token.
    static std::set<std::string> Keys(const std::string& folder) {
        const std::string listing =
            RunCommand(NssTool("certutil -K -d 'sql:" + folder + "' -f /dev/null")).output;
        std::set<std::string> ids;
        const std::regex line("<\\s*\\d+> \\w+ +([0-9a-f]{40})");
        for (auto it = std::sregex_iterator(listing.begin(), listing.end(), line);
             it != std::sregex_iterator(); ++it) {
            ids.insert((*it)[1]);
        }
        return ids;
    }
    // The identifier NSS gives the key: SHA-1 of the RSA modulus.
    static std::string KeyId(const IssuedCert& issued) {
        BIGNUM* modulus = nullptr;
        EVP_PKEY_get_bn_param(issued.key.get(), "n", &modulus);
        std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(modulus)));
        BN_bn2bin(modulus, bytes.data());
        BN_free(modulus);
        return HexLower(Sha1(bytes));
    }
    bool Registered(const std::string& folder) const {
        return Modules(folder).find("library name: " + Module()) != std::string::npos;
    }

    std::string Log(const std::string& homeFolder = {}) const {
        const std::string path =
            (homeFolder.empty() ? home.path() : homeFolder) + "/.velkapc/velkapc.log";
        return fs::exists(path) ? ReadFileBytes(path) : std::string();
    }

    // A Firefox profile with a database, listed in profiles.ini of root.
    void FirefoxProfiles(const std::string& root, const std::string& iniBody) {
        fs::create_directories(root);
        WriteFileBytes(root + "/profiles.ini", "[General]\nStartWithLastProfile=1\n\n" + iniBody);
    }

    // Our earlier copy as an older client named it: the subject's CN and the start of the
    // SHA-256 fingerprint.
    static std::string EarlierNickname(const std::string& cn, const IssuedCert& issued) {
        const std::string der = CertToDer(issued.cert.get());
        return cn + " (" +
               HexUpper(Sha256(std::vector<unsigned char>(der.begin(), der.end()))).substr(0, 8) +
               ")";
    }
};

// An end-entity certificate with a key of its own (the test keys are numbered).
inline IssuedCert WithKey(const std::string& cn, const std::string& serialHex, int keyIndex) {
    CertSpec params;
    params.subject = {{"CN", cn}};
    params.serialHex = serialHex;
    params.isCa = false;
    params.keyIndex = keyIndex;
    return MakeCertificate(params);
}

inline std::string HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    ::gethostname(name, sizeof name);
    return name;
}

}  // namespace velka::test
