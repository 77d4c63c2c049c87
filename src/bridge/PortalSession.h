#pragma once

#include <string>

#include "support/SealedSecret.h"

namespace velka {

// The certificate file the page works with and its password, kept between the page's requests
// so that later ones need not carry the password again. One per bridge: the file and saving
// methods set and read it, Logout and the browser's close empty it. The path is held as the page
// or the save passed it; the password only sealed.
class PortalSession {
  public:
    PortalSession() = default;
    PortalSession(const PortalSession&) = delete;
    PortalSession& operator=(const PortalSession&) = delete;

    // Seals the password in place of the one held; the caller's copy is wiped. Throws
    // std::runtime_error when sealing fails.
    void SetPassword(std::string password);
    // The password in clear; the caller wipes its copy when done with it. Throws
    // std::runtime_error when none is held.
    std::string OpenPassword() const;

    void SetFilePath(std::string path);
    const std::string& FilePath() const { return filePath_; }

    // True when both a file path and a password are held.
    bool HoldsFileAndPassword() const;
    void Clear();

  private:
    std::string filePath_;
    SealedSecret password_;
};

}  // namespace velka
