#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "certstore/CertificateStore.h"

namespace velka {

// Where velkapc-certs talks to its user. The terminal implementation reads passwords without
// echo; tests answer from a script.
class CertToolConsole {
  public:
    virtual ~CertToolConsole() = default;
    virtual std::ostream& Out() = 0;
    virtual std::ostream& Err() = 0;
    // A password typed by the user (never taken from the command line); nothing at the end of
    // input.
    virtual std::optional<std::string> ReadPassword(const std::string& prompt) = 0;
    // Whether the user answered yes.
    virtual bool Confirm(const std::string& question) = 0;
};

// Exit codes of the tool.
inline constexpr int kToolSuccess = 0;
inline constexpr int kToolFailure = 1;
inline constexpr int kToolUsage = 2;

// What the tool needs to make the store's token known to the user's other programs.
struct TokenModule {
    // The PKCS#11 module's absolute path.
    std::string path;
    // Whether the deployment lets the store be registered (publishToSharedNssDb).
    bool registrationAllowed = true;
};

// Runs one command of velkapc-certs (arguments without the program name) on the stores:
//   list                      every certificate of "MY", "CA" and "ROOT"
//   show <sha1>               one certificate in full
//   export <sha1>             the certificate (never its key) as PEM on standard output
//   import <file.pfx>         a PKCS#12 file, its password typed at the prompt
//   remove <sha1> [--yes]     a certificate, after confirmation unless --yes is given
//   register / unregister     the store's token in each NSS database of the user
//   where                     where the token is registered, which databases are separate or
//                             passed over
int RunCertTool(const std::vector<std::string>& arguments, CertificateStores& stores,
                CertToolConsole& console, const TokenModule& module = {});

// Reads from the terminal (without echo for passwords), or plain lines from standard input when
// that is not a terminal, so that scripts can pipe a password in.
class TerminalConsole final : public CertToolConsole {
  public:
    std::ostream& Out() override;
    std::ostream& Err() override;
    std::optional<std::string> ReadPassword(const std::string& prompt) override;
    bool Confirm(const std::string& question) override;
};

}  // namespace velka
