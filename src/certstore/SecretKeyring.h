#pragma once

#include <memory>
#include <string>

namespace velka {

// Where the store's key lives outside the store folder: the user's login keyring, unlocked by
// the login, so that a copy of the home folder does not carry readable private keys.
class SecretKeyring {
  public:
    enum class Answer { Found, NotFound, Unavailable };

    virtual ~SecretKeyring() = default;

    // The secret kept for the store folder. Unavailable when no keyring answers in time.
    virtual Answer Lookup(const std::string& storeFolder, std::string& secret) = 0;

    // Keeps the secret for the store folder, replacing an older one; false when the keyring did
    // not take it.
    virtual bool Save(const std::string& storeFolder, const std::string& secret) = 0;
};

// The user's Secret Service (gnome-keyring, KWallet) through libsecret. Every call gives up
// after a few seconds, and at once when there is no session bus, so a server or a session
// without a keyring never hangs a request.
std::shared_ptr<SecretKeyring> SecretServiceKeyring();

}  // namespace velka
