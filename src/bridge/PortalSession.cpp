#include "bridge/PortalSession.h"

#include "support/WipeOnExit.h"

namespace velka {

void PortalSession::SetPassword(std::string password) {
    // A short string moved from keeps its characters in place: wiped here too.
    WipeOnExit wipe(password);
    password_.Set(std::move(password));
}

std::string PortalSession::OpenPassword() const {
    return password_.Open();
}

void PortalSession::SetFilePath(std::string path) {
    filePath_ = std::move(path);
}

bool PortalSession::HoldsFileAndPassword() const {
    return !filePath_.empty() && password_.IsSet();
}

void PortalSession::Clear() {
    password_.Clear();
    filePath_.clear();
}

}  // namespace velka
