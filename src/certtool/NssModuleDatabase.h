#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velka {

// The name our token's module carries in every NSS database.
inline constexpr const char* kNssModuleName = "velkapc";

// One NSS database worked on through NSS's own API (never by editing pkcs11.txt). One database
// is open at a time in the process, and NSS is fully shut down again when the object goes:
// module changes go to the module database NSS was initialised with, so a second context would
// send them to the wrong place.
class NssModuleDatabase {
  public:
    enum class Mode { Read, Write };
    // folder: an existing folder; Write creates the database files in it when absent.
    NssModuleDatabase(const std::string& folder, Mode mode);
    ~NssModuleDatabase();
    NssModuleDatabase(const NssModuleDatabase&) = delete;
    NssModuleDatabase& operator=(const NssModuleDatabase&) = delete;

    // Whether the database opened; Error() says why not.
    bool Open() const { return open_; }
    // Whether a master password protects it: such a database is never changed.
    bool MasterPassword() const { return masterPassword_; }
    const std::string& Error() const { return error_; }

    // The library path our module is registered with; nothing when it is not.
    std::optional<std::string> RegisteredPath() const;
    // Registers the module under kNssModuleName (replacing a registration with another path).
    bool Register(const std::string& modulePath);
    bool Unregister();

    struct Copies {
        std::vector<std::string> removed;  // SHA-256 fingerprints
        std::vector<std::string> kept;     // the store's key does not open: the copy's may be
                                           // the last usable one
    };
    // The certificates of the database's own token whose DER is one of the store's (ders) and
    // whose nickname ends with " (" + the first 8 hex digits of their SHA-256 + ")": the mark
    // our earlier copies carry. Each for which storeKeyOpens (asked only for such a copy) says
    // the store's own key opens is removed with its private key (unless another certificate
    // there uses the key); the others stay.
    Copies RemoveMarkedCopies(
        const std::vector<std::vector<unsigned char>>& ders,
        const std::function<bool(const std::vector<unsigned char>&)>& storeKeyOpens);

    // Whether the database holds nothing of its own: no certificate, no key and no module but
    // NSS's and ours.
    bool HoldsNothing() const;

    // Whether NSS is no longer initialised in the process (after every database closed): false
    // means a reference leaked, and no further database may be opened.
    static bool ShutDown();

  private:
    void Fail(const std::string& what);

    struct Handles;
    std::unique_ptr<Handles> handles_;
    bool open_ = false;
    bool masterPassword_ = false;
    std::string error_;
};

}  // namespace velka
