/*
 * Runs one velkapc-certs command against the certificate stores. RunCertTool looks the first
 * argument up in a fixed table, checks the argument count, and hands the remaining arguments to
 * that command together with a Tool bundle of the stores, the console and the token module. The
 * thumbprint commands first collect every certificate of MY, CA and ROOT and keep the ones whose
 * SHA-1 thumbprint matches, so one thumbprint can name entries in several stores. Errors go to the
 * console's error stream with the tool's name in front, and each command ends in one of the three
 * exit codes. register and unregister build an NSS registration view that carries the store's
 * certificates and a key check for the legacy database.
 */
#include "certtool/CertTool.h"

#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <memory>
#include <optional>
#include <string_view>

#include "certificates/StoreImport.h"
#include "certtool/NssRegistration.h"
#include "pkcs12/Pkcs12File.h"
#include "status/StatusCodes.h"
#include "support/ByteText.h"
#include "support/Digest.h"
#include "support/FileBytes.h"
#include "support/TextEncoding.h"
#include "support/WipeOnExit.h"
#include "x509/CertName.h"
#include "x509/CertSerial.h"
#include "x509/CertTime.h"

namespace velka {

namespace {

// Printed alone for help, and after the message of every usage error.
constexpr std::string_view kUsage =
    "usage: velkapc-certs <command>\n"
    "\n"
    "Manages the certificates that velkapc keeps for you in ~/.velkapc/certstore.\n"
    "\n"
    "  list                    list the certificates of the stores MY, CA and ROOT\n"
    "  show <sha1>             show one certificate in full\n"
    "  export <sha1>           write the certificate (without its key) as PEM to standard output\n"
    "  import <file.pfx>       import a PKCS#12 file; its password is read from the terminal\n"
    "                          or, when piped, from the first line of standard input\n"
    "  remove <sha1> [--yes]   remove a certificate (and a private key no other certificate\n"
    "                          uses) after asking, or without asking when --yes is given\n"
    "  register                make the certificates usable in your other programs: register\n"
    "                          velkapc's PKCS#11 module in each of your NSS databases\n"
    "                          (Chromium, Firefox profiles); keys never leave the store\n"
    "  unregister              remove that registration again\n"
    "  where                   show where the module is registered, which databases are\n"
    "                          separate or passed over, and what you can do about it\n"
    "  --version               print the version of velkapc-certs\n"
    "\n"
    "<sha1> is the certificate's SHA-1 thumbprint as list shows it (40 hex digits, any case,\n"
    "colons allowed).\n";

// Holds only references; the caller's stores, console and module must outlive the run, including
// any registration callback built from it.
struct Tool {
    CertificateStores& stores;
    CertToolConsole& console;
    const TokenModule& module;
};

// One certificate together with the store it was read from; the same thumbprint held in two stores
// gives two entries.
struct Located {
    SystemStore store;
    StoreCertificate certificate;
};

// Returns kToolFailure so that callers can return the call's result directly.
int Fail(Tool& tool, const std::string& message) {
    tool.console.Err() << "velkapc-certs: " << message << '\n';
    return kToolFailure;
}

// Exit code 2 and the full usage text, unlike Fail, which prints only the message and exits with
// 1.
int UsageError(Tool& tool, const std::string& message) {
    tool.console.Err() << "velkapc-certs: " << message << "\n\n" << kUsage;
    return kToolUsage;
}

// Every certificate of the three stores; nothing (after saying so) when a store cannot be opened.
std::optional<std::vector<Located>> AllCertificates(Tool& tool) {
    // Stores come in kSystemStores order and certificates in each store's own order; the entries
    // gathered so far are dropped as soon as one store fails to open.
    std::vector<Located> all;
    for (SystemStore store : kSystemStores) {
        const std::unique_ptr<CertStore> opened = tool.stores.OpenSystemStore(store);
        if (!opened) {
            Fail(tool, "cannot open the certificate store \"" +
                           std::string(SystemStoreName(store)) + "\"");
            return std::nullopt;
        }
        for (const StoreCertificate& certificate : opened->Certificates()) {
            all.push_back({store, certificate});
        }
    }
    return all;
}

// 40 hex digits in any case, colons and blanks ignored; nothing for anything else.
std::optional<std::vector<unsigned char>> ParseThumbprint(const std::string& text) {
    // Only colons and spaces are removed, so "ab:cd:…" with 19 colons leaves 40 characters; tabs
    // and other separators stay and make the length wrong.
    std::string digits;
    for (char c : text) {
        if (c != ':' && c != ' ') {
            digits.push_back(c);
        }
    }
    // The check counts characters only; whether all of them are hex digits is left to HexDecode.
    if (digits.size() != 40) {
        return std::nullopt;
    }
    return HexDecode(digits);
}

// What the tool shows of a certificate: names in UTF-8 as RFC 2253 writes them (non-ASCII
// characters as themselves, not as \XX escapes) and times in ISO 8601 (UTC). The page's record
// formats are the client's business; a terminal user reads these. A certificate that cannot be
// read still gets a line, so that the user can see it and remove it.
struct Shown {
    // These defaults are what an undecodable certificate shows: a subject that explains the
    // problem and a dash everywhere else.
    std::string subject = "(not a readable certificate)";
    std::string issuer = "-";
    std::string serial = "-";
    std::string notBefore = "-";
    std::string notAfter = "-";
};

// A time as x509 writes it for a person, "-" for one that cannot be read.
std::string Dashed(std::string text) {
    return text.empty() ? "-" : text;
}

Shown Describe(const StoreCertificate& certificate) {
    Shown shown;
    const X509Ptr decoded = certificate.Decode();
    if (!decoded) {
        // The defaults go back unchanged, so list and remove still print a line for this
        // certificate.
        return shown;
    }
    // A name that cannot be rendered shows as a dash, while the certificate's other fields are
    // still filled in.
    shown.subject = ReadableName(X509_get_subject_name(decoded.get())).value_or("-");
    shown.issuer = ReadableName(X509_get_issuer_name(decoded.get())).value_or("-");
    shown.notBefore = Dashed(IsoUtcTime(X509_get0_notBefore(decoded.get())));
    shown.notAfter = Dashed(IsoUtcTime(X509_get0_notAfter(decoded.get())));
    shown.serial = SerialHexText(decoded.get());
    return shown;
}

// Gives three answers: "no", "yes, exportable" or "yes, not exportable"; the exportable flag is
// read only when a key is held.
std::string KeyText(Tool& tool, const StoreCertificate& certificate) {
    const CertificateStores::KeyState key = tool.stores.PrivateKeyState(certificate);
    if (!key.held) {
        return "no";
    }
    return key.exportable ? "yes, exportable" : "yes, not exportable";
}

// The certificates named by the thumbprint argument; nothing (after saying why) when there are
// none or the argument is not a thumbprint.
std::optional<std::vector<Located>> FindArgument(Tool& tool, const std::string& argument,
                                                 int& exitCode) {
    // A malformed argument is a usage error (exit 2), whereas an unopenable store or no match is a
    // plain failure (exit 1).
    const std::optional<std::vector<unsigned char>> thumbprint = ParseThumbprint(argument);
    if (!thumbprint) {
        exitCode = UsageError(tool, "\"" + argument + "\" is not a SHA-1 thumbprint");
        return std::nullopt;
    }
    std::optional<std::vector<Located>> all = AllCertificates(tool);
    if (!all) {
        exitCode = kToolFailure;
        return std::nullopt;
    }
    // Every match is kept, not only the first, so show and remove act on the thumbprint in each
    // store that holds it.
    std::erase_if(*all, [&](const Located& located) {
        return located.certificate.Sha1Thumbprint() != *thumbprint;
    });
    if (all->empty()) {
        exitCode = Fail(tool, "no certificate with the thumbprint " + HexLower(*thumbprint));
        return std::nullopt;
    }
    return all;
}

int List(Tool& tool, const std::vector<std::string>&) {
    const std::optional<std::vector<Located>> all = AllCertificates(tool);
    if (!all) {
        return kToolFailure;
    }
    std::ostream& out = tool.console.Out();
    // The store key notice comes before everything else, even when there are no certificates to
    // list.
    if (const std::string notice = tool.stores.StoreKeyNotice(); !notice.empty()) {
        out << "Note: " << notice << "\n\n";
    }
    if (all->empty()) {
        out << "No certificates.\n";
        return kToolSuccess;
    }
    // std::left persists, but setw applies only to the next item. Widths: 6 for the store name, 42
    // for the 40 hex digits plus two spaces, 5 for KEY and 21 for an ISO time. Serial and subject
    // go last, without padding.
    out << std::left << std::setw(6) << "STORE" << std::setw(42) << "SHA-1 THUMBPRINT"
        << std::setw(5) << "KEY" << std::setw(21) << "VALID FROM" << std::setw(21) << "VALID TO"
        << "SERIAL / SUBJECT\n";
    for (const Located& located : *all) {
        const Shown shown = Describe(located.certificate);
        // The table shows only whether a key is held; show adds whether it can be exported.
        const bool keyHeld = tool.stores.PrivateKeyState(located.certificate).held;
        out << std::setw(6) << SystemStoreName(located.store) << std::setw(42)
            << HexLower(located.certificate.Sha1Thumbprint()) << std::setw(5)
            << (keyHeld ? "yes" : "no") << std::setw(21) << shown.notBefore << std::setw(21)
            << shown.notAfter << shown.serial << "  " << shown.subject << '\n';
    }
    return kToolSuccess;
}

int Show(Tool& tool, const std::vector<std::string>& arguments) {
    int exitCode = kToolSuccess;
    // arguments[0] is always present, because the command table requires exactly one argument for
    // show.
    const std::optional<std::vector<Located>> found = FindArgument(tool, arguments[0], exitCode);
    if (!found) {
        return exitCode;
    }
    std::ostream& out = tool.console.Out();
    for (const Located& located : *found) {
        const Shown shown = Describe(located.certificate);
        // The certificate is decoded again only for the SHA-256 line, which shows a dash when
        // decoding fails.
        const X509Ptr decoded = located.certificate.Decode();
        out << "Store:        " << SystemStoreName(located.store) << '\n'
            << "Subject:      " << shown.subject << '\n'
            << "Issuer:       " << shown.issuer << '\n'
            << "Serial:       " << shown.serial << '\n'
            << "Valid from:   " << shown.notBefore << '\n'
            << "Valid to:     " << shown.notAfter << '\n'
            << "SHA-1:        " << HexLower(located.certificate.Sha1Thumbprint()) << '\n'
            << "SHA-256:      " << (decoded ? CertSha256Hex(decoded.get()) : "-") << '\n'
            << "Private key:  " << KeyText(tool, located.certificate) << "\n\n";
    }
    return kToolSuccess;
}

int Export(Tool& tool, const std::vector<std::string>& arguments) {
    int exitCode = kToolSuccess;
    const std::optional<std::vector<Located>> found = FindArgument(tool, arguments[0], exitCode);
    if (!found) {
        return exitCode;
    }
    // Only the first match is written, even when several stores hold the thumbprint.
    const X509Ptr decoded = found->front().certificate.Decode();
    const BioPtr bio(BIO_new(BIO_s_mem()));
    if (!decoded || !bio || PEM_write_bio_X509(bio.get(), decoded.get()) != 1) {
        return Fail(tool, "the certificate cannot be written as PEM");
    }
    char* pem = nullptr;
    // The pointer refers into the BIO's own buffer, which is not NUL-terminated and lives only as
    // long as bio, so it is written by length.
    const long length = BIO_get_mem_data(bio.get(), &pem);
    tool.console.Out().write(pem, length);
    return kToolSuccess;
}

// What the status of a failed import tells the user of a terminal, in English: the page's
// messages of the status table are not the tool's.
std::string ImportFailure(StatusCode code) {
    // Each text ends in a space because the caller appends the file's path to it.
    switch (code) {
        case StatusCode::PfxWrongPassword:
            return "wrong password for ";
        case StatusCode::OpenMyStoreFailed:
            return "cannot open the store \"MY\" for ";
        case StatusCode::OpenCaStoreFailed:
            return "cannot open the store \"CA\" for ";
        case StatusCode::OpenRootStoreFailed:
            return "cannot open the store \"ROOT\" for ";
        default:
            return "cannot import ";
    }
}

int Import(Tool& tool, const std::vector<std::string>& arguments) {
    const std::string& path = arguments[0];
    std::error_code error;
    // The error_code overload does not throw; a missing path, a directory and a stat failure all
    // get the same message.
    if (!std::filesystem::is_regular_file(path, error)) {
        return Fail(tool, path + ": no such file");
    }
    std::optional<std::vector<unsigned char>> bytes;
    try {
        bytes = ReadWholeFile(path);
    } catch (const std::exception&) {
        // A path that is not UTF-8: reported as unreadable below.
    }
    if (!bytes) {
        return Fail(tool, "cannot read " + path);
    }
    // The file's format is checked before the prompt, so nobody is asked for a password for a file
    // that cannot be imported.
    if (!DecodePkcs12(*bytes)) {
        return Fail(tool, path + " is not a PKCS#12 (.pfx) file");
    }
    std::optional<std::string> password = tool.console.ReadPassword("Password for " + path + ": ");
    if (!password) {
        return Fail(tool, "no password given");
    }
    // Declared right after the password is read, so every return below it, the UTF-8 refusal
    // included, falls within its scope.
    const WipeOnExit wipePassword(*password);
    if (!IsUtf8(*password)) {
        return Fail(tool, "the password is not valid UTF-8 text");
    }
    // The Outcome tests true on success; on failure its status chooses the message prefix.
    const Outcome imported = ImportPkcs12ToStores(tool.stores, *bytes, *password);
    if (imported) {
        tool.console.Out() << "Imported " << path << ".\n";
        return kToolSuccess;
    }
    return Fail(tool, ImportFailure(imported.Status()) + path);
}

int Remove(Tool& tool, const std::vector<std::string>& arguments) {
    // Any second argument counts as confirmation, but only "--yes" or "-y" is accepted; anything
    // else is a usage error before any store is opened.
    const bool confirmed = arguments.size() == 2;
    if (confirmed && arguments[1] != "--yes" && arguments[1] != "-y") {
        return UsageError(tool, "unknown option " + arguments[1]);
    }
    int exitCode = kToolSuccess;
    const std::optional<std::vector<Located>> found = FindArgument(tool, arguments[0], exitCode);
    if (!found) {
        return exitCode;
    }
    bool withKey = false;
    // withKey becomes true if any match holds a key, and that picks the stronger question.
    for (const Located& located : *found) {
        const bool keyHeld = tool.stores.PrivateKeyState(located.certificate).held;
        withKey = withKey || keyHeld;
        tool.console.Out() << SystemStoreName(located.store) << "  "
                           << Describe(located.certificate).subject
                           << (keyHeld ? "  (with private key)" : "") << '\n';
    }
    // With --yes the console is never asked; a "no" answer ends the run as a failure.
    if (!confirmed && !tool.console.Confirm(withKey ? "Remove this certificate and its key?"
                                                    : "Remove this certificate?")) {
        return Fail(tool, "nothing removed");
    }
    // Each store is reopened for the removal. The loop stops at the first store that cannot remove
    // its entry, and the stores already handled keep their change.
    for (const Located& located : *found) {
        const std::unique_ptr<CertStore> store = tool.stores.OpenSystemStore(located.store);
        if (!store || !store->Remove(located.certificate.Sha1Thumbprint())) {
            return Fail(tool, "cannot remove the certificate from the store \"" +
                                  std::string(SystemStoreName(located.store)) + "\"");
        }
    }
    tool.console.Out() << "Removed.\n";
    return kToolSuccess;
}

// The registration's view of the user: the databases and the store's certificates, whose
// earlier copies in ~/.pki/nssdb go.
NssRegistration RegistrationOf(Tool& tool, NssLayout layout) {
    // The certificate list and the key callback start empty; they stay empty unless the legacy
    // folder holds a database of its own.
    NssRegistration registration{std::move(layout), tool.module.path, {}, {}};
    // Only a database of its own there can hold such copies; the store is not opened otherwise.
    std::error_code error;
    // An empty legacy path, a symlink or a folder without an NSS database returns before any store
    // is opened; an is_symlink error counts as not a link.
    if (registration.layout.legacy.empty() ||
        std::filesystem::is_symlink(registration.layout.legacy, error) ||
        !HoldsNssDatabase(registration.layout.legacy)) {
        return registration;
    }
    // Shared so that the callback owns the list after this function returns. Stores that fail to
    // open are skipped silently here, unlike in AllCertificates.
    auto held = std::make_shared<std::vector<StoreCertificate>>();
    for (SystemStore store : kSystemStores) {
        if (const std::unique_ptr<CertStore> opened = tool.stores.OpenSystemStore(store)) {
            for (const StoreCertificate& certificate : opened->Certificates()) {
                registration.storeCertificates.push_back(certificate.Der());
                held->push_back(certificate);
            }
        }
    }
    // The key is opened only for a certificate whose copy was found: a locked keyring is not
    // asked at every start for nothing.
    registration.storeKeyOpens = [&tool, held](const std::vector<unsigned char>& der) {
        // A DER match alone is not enough: the store must also hold that certificate's private
        // key.
        return std::any_of(held->begin(), held->end(), [&](const StoreCertificate& certificate) {
            return certificate.Der() == der && tool.stores.PrivateKeyState(certificate).held;
        });
    };
    return registration;
}

// Registers (or unregisters) the token in the user's databases, one run at a time; the engine's
// database is made ready either way.
int ChangeRegistration(Tool& tool, bool registering) {
    const NssLayout layout = CurrentNssLayout();
    // Only one register or unregister runs at a time. A missing turn is fatal only when a home
    // folder is known; without one the run goes on without the turn.
    const UniqueFd turn = WaitForRegistrationTurn(layout);
    if (!turn && !layout.home.empty()) {
        return Fail(tool, "another velkapc-certs register or unregister is still running");
    }
    const NssRegistration registration = RegistrationOf(tool, layout);
    const bool allowed = tool.module.registrationAllowed;
    // The engine's database is prepared even when registration is refused, and it publishes only
    // when the user is registering and the deployment allows it.
    PrepareEngineDatabase(registration, registering && allowed, tool.console.Out());
    if (registering && !allowed) {
        return Fail(tool,
                    "registration is turned off (publishToSharedNssDb is false in "
                    "velkapc.conf)");
    }
    // Each path prints its own progress to standard output; the result only selects exit code 0 or
    // 1.
    const bool done = registering ? RegisterEverywhere(registration, tool.console.Out())
                                  : UnregisterEverywhere(registration, tool.console.Out());
    return done ? kToolSuccess : kToolFailure;
}

int Register(Tool& tool, const std::vector<std::string>&) {
    return ChangeRegistration(tool, true);
}

int Unregister(Tool& tool, const std::vector<std::string>&) {
    return ChangeRegistration(tool, false);
}

int Where(Tool& tool, const std::vector<std::string>&) {
    // Reads only the layout: no store is opened, and the certificate list and key callback stay
    // empty.
    ShowRegistrations({CurrentNssLayout(), tool.module.path, {}, {}}, tool.console.Out());
    if (!tool.module.registrationAllowed) {
        tool.console.Out() << "registration is turned off (publishToSharedNssDb is false)\n";
    }
    return kToolSuccess;
}

// The counts are of the arguments after the command name, so "remove <sha1> --yes" has 2.
struct Command {
    std::string_view name;
    size_t minArguments;
    size_t maxArguments;
    int (*run)(Tool& tool, const std::vector<std::string>& arguments);
};

// Names must match exactly and are case-sensitive; the first entry whose name matches runs.
constexpr std::array kCommands{
    Command{"list", 0, 0, List},
    Command{"show", 1, 1, Show},
    Command{"export", 1, 1, Export},
    Command{"import", 1, 1, Import},
    Command{"remove", 1, 2, Remove},
    Command{"register", 0, 0, Register},
    Command{"unregister", 0, 0, Unregister},
    Command{"where", 0, 0, Where},
};

}  // namespace

int RunCertTool(const std::vector<std::string>& arguments, CertificateStores& stores,
                CertToolConsole& console, const TokenModule& module) {
    Tool tool{stores, console, module};
    if (arguments.empty()) {
        return UsageError(tool, "no command given");
    }
    // Help is checked before the table, so it works with any extra arguments.
    if (arguments[0] == "help" || arguments[0] == "--help" || arguments[0] == "-h") {
        console.Out() << kUsage;
        return kToolSuccess;
    }
    const auto command = std::find_if(kCommands.begin(), kCommands.end(),
                                      [&](const Command& c) { return c.name == arguments[0]; });
    if (command == kCommands.end()) {
        return UsageError(tool, "unknown command \"" + arguments[0] + "\"");
    }
    // The command name is dropped here, so each command sees its own arguments from index 0.
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    if (rest.size() < command->minArguments || rest.size() > command->maxArguments) {
        return UsageError(tool, "wrong number of arguments for " + arguments[0]);
    }
    return command->run(tool, rest);
}

}  // namespace velka
