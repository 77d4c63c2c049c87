#pragma once

#include <memory>
#include <string>

namespace velka {

// Where the store's key lives outside the store folder: the user's login keyring, unlocked by
// the login, so that a copy of the home folder does not carry readable private keys.
class SecretKeyring {
  public:
    enum class Answer {
        Found,     // Lookup: the secret; Add: the keyring holds an item for the folder now
        NotFound,  // Lookup: the keyring holds no item for the folder
        // The keyring is there but gives or keeps nothing: it stays locked (its unlock prompt
        // was declined, dismissed or could not be shown) or it refused the item.
        Declined,
        Unavailable,  // no Secret Service answers in time
    };

    virtual ~SecretKeyring() = default;

    // The secret kept for the store folder. A locked keyring is asked to unlock once.
    virtual Answer Lookup(const std::string& storeFolder, std::string& secret) = 0;

    // Creates the item for the store folder when a search finds none; an item that exists
    // already is never replaced (Found: read it back to learn the secret it holds).
    virtual Answer Add(const std::string& storeFolder, const std::string& secret) = 0;

    // Whether the folder's secret is still there for the taking, asked without a prompt:
    // Unlocked, Locked (its item is locked or gone), or Unknown when no keyring answers.
    enum class ItemState { Unlocked, Locked, Unknown };
    virtual ItemState State(const std::string&) { return ItemState::Unknown; }
};

// The user's Secret Service (gnome-keyring, KWallet) through libsecret, one request at a time.
// A request gives up after a few seconds when the service does not answer, and at once when
// there is no session bus, so a server or a session without a keyring never hangs a request;
// an unlock prompt the service shows is waited for as long as the user needs.
std::shared_ptr<SecretKeyring> SecretServiceKeyring();

}  // namespace velka
