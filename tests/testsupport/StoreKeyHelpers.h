#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/OpenSslPtr.h"

namespace velka::test {

// Hides the session bus from the process while it lives, as on a server or in a session without
// a keyring: the store key must then go to its file.
class NoSessionBus {
  public:
    NoSessionBus();
    ~NoSessionBus();
    NoSessionBus(const NoSessionBus&) = delete;
    NoSessionBus& operator=(const NoSessionBus&) = delete;

  private:
    std::optional<std::string> address_, runtimeDir_;
};

struct CommandResult {
    int status = -1;  // the exit status, -1 when the command did not run or end normally
    std::string output;
};
// Runs a shell command, standard error mixed into the output.
CommandResult RunCommand(const std::string& command);

// A key file as a client before sealing wrote it: magic, flag, unencrypted PKCS#8 DER.
std::string PlainKeyFile(EVP_PKEY* key, bool exportable = true);

// Whether the key's PKCS#8 DER appears in the file, or `openssl pkey` reads a private key from
// the file's bytes after its header.
bool KeyFileShowsKey(const std::string& path, EVP_PKEY* key);

}  // namespace velka::test
