#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "certstore/SecretKeyring.h"

namespace velka::pkcs11 {

// The user's keyring as the module reaches it from inside another program: no call waits
// longer than the limit. Each request runs on a thread of its own; a request that has not
// answered in time (an unlock prompt the user leaves open, a service that hangs) is left to run,
// never cancelled, and the call answers at once as refused (Lookup: Declined; State: Unknown).
// The next call waits for that same request again instead of asking a second time; a lookup
// answered after its caller gave up serves the next lookup; a refusal is not kept, so the next
// call asks again. In a child forked after a request ran here, GLib's D-Bus threads are gone:
// every call answers at once as if no keyring were there (Unavailable, Unknown).
class GuestKeyring final : public SecretKeyring {
  public:
    // How long a call waits for the keyring: enough for an answering service, short enough for
    // the host's thread (a browser's TLS handshake).
    static constexpr std::chrono::milliseconds kWaitLimit{3000};

    explicit GuestKeyring(std::shared_ptr<SecretKeyring> keyring,
                          std::chrono::milliseconds waitLimit = kWaitLimit);

    Answer Lookup(const std::string& storeFolder, std::string& secret) override;
    // The module only reads: it never puts a key into the keyring.
    Answer Add(const std::string& storeFolder, const std::string& secret) override;
    ItemState State(const std::string& storeFolder) override;

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
    std::chrono::milliseconds waitLimit_;
};

}  // namespace velka::pkcs11
