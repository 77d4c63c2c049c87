#pragma once

#include <memory>
#include <string>

#include "certstore/CertificatePublisher.h"

namespace velka {

// The user's shared NSS database, sql:$HOME/.pki/nssdb: Chromium, Chrome and our own embedded
// browser read client certificates from it, so a certificate imported with its key is offered
// on the next handshake that asks for one. Certificates are written without any trust flags (a
// page's request never makes a root trusted for TLS) and found again by their DER bytes, never
// by nickname.
//
// The browser engine in the client's process opens the same database, so it is opened here only
// through NSS_InitContext on exactly that path, which shares the engine's slot; no other NSS
// database is ever opened in the process (the engine would trust and offer what it holds). A
// fresh database gets the empty password, as the browsers give it; a database protected by a
// master password is left alone (no prompt), with one log line.
class SharedNssDatabase final : public CertificatePublisher {
  public:
    // folder: the database folder, created 0700 when absent.
    explicit SharedNssDatabase(std::string folder);

    // $HOME/.pki/nssdb of the current user; empty without a home folder.
    static std::string DefaultFolder();

    void Publish(std::span<const Publication> certificates) override;
    void Unpublish(std::span<const unsigned char> certificateDer) override;

  private:
    std::string folder_;
};

// What the user's stores publish to: the shared NSS database of the current user, or nothing
// when the deployment turned publishing off (publishToSharedNssDb).
std::shared_ptr<CertificatePublisher> SharedNssPublisher(bool publishToSharedNssDb);

}  // namespace velka
