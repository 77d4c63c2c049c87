/*
 * Helpers for store key tests. NoSessionBus removes the two session-bus variables for its lifetime
 * and then restores them. RunCommand captures a shell command's output and exit status.
 * PlainKeyFile and KeyFileShowsKey build and inspect key files around the key's PKCS#8 DER, which
 * both get from Pkcs8Der.
 */
#include "StoreKeyHelpers.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "TempHome.h"

namespace velka::test {

namespace {

// The value is copied before unsetenv, because the string getenv returned may not survive the
// removal. An unset variable comes back as nullopt, so Restore unsets it again.
std::optional<std::string> Take(const char* name) {
    const char* value = std::getenv(name);
    std::optional<std::string> saved;
    if (value != nullptr) {
        saved = value;
    }
    ::unsetenv(name);
    return saved;
}

void Restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

std::string Pkcs8Der(EVP_PKEY* key) {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO,
                    OpenSslDeleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>
        pkcs8(EVP_PKEY2PKCS8(key));
    unsigned char* der = nullptr;
    // i2d allocates der itself because der starts out null. A failed conversion gives a length of
    // 0 or less, which yields an empty string.
    const int length = pkcs8 ? i2d_PKCS8_PRIV_KEY_INFO(pkcs8.get(), &der) : 0;
    std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length > 0 ? length : 0));
    OPENSSL_free(der);
    return bytes;
}

}  // namespace

NoSessionBus::NoSessionBus()
    : address_(Take("DBUS_SESSION_BUS_ADDRESS")), runtimeDir_(Take("XDG_RUNTIME_DIR")) {}

NoSessionBus::~NoSessionBus() {
    Restore("DBUS_SESSION_BUS_ADDRESS", address_);
    Restore("XDG_RUNTIME_DIR", runtimeDir_);
}

CommandResult RunCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        result.output += buffer;
    }
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string PlainKeyFile(EVP_PKEY* key, bool exportable) {
    // The header is six bytes: five of magic and one flag byte, 'E' for exportable and 'N'
    // otherwise. The DER therefore begins at byte 7.
    return std::string("VKEY1") + (exportable ? 'E' : 'N') + Pkcs8Der(key);
}

bool KeyFileShowsKey(const std::string& path, EVP_PKEY* key) {
    if (ReadFileBytes(path).find(Pkcs8Der(key)) != std::string::npos) {
        return true;
    }
    // Whatever follows the magic and the flag, as an older file would hold the DER there.
    return RunCommand("tail -c +7 '" + path + "' | openssl pkey -inform DER -noout").status == 0;
}

}  // namespace velka::test
