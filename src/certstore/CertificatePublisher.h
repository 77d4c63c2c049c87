#pragma once

#include <span>
#include <string>

#include "certstore/CertificateStore.h"
#include "support/OpenSslPtr.h"

namespace velka {

// Somewhere besides our own store that other programs of the user read certificates from. Our
// store stays the source of truth: a publisher's failure is its own business (it logs it) and
// never fails the change of our store.
class CertificatePublisher {
  public:
    virtual ~CertificatePublisher() = default;

    // A certificate that has been added to (or is held by) a store; key is its private key when
    // the store holds one.
    struct Publication {
        SystemStore store;
        std::span<const unsigned char> certificateDer;
        EVP_PKEY* key = nullptr;
    };

    // The certificates of one change of the stores, together, so that the destination is
    // opened once for them.
    virtual void Publish(std::span<const Publication> certificates) = 0;

    // The certificate has been removed from the store.
    virtual void Unpublish(std::span<const unsigned char> certificateDer) = 0;
};

}  // namespace velka
