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

    // The certificate has been added to (or is held by) the store; key is its private key when
    // the store holds one.
    virtual void Publish(SystemStore store, std::span<const unsigned char> certificateDer,
                         EVP_PKEY* key) = 0;

    // The certificate has been removed from the store.
    virtual void Unpublish(std::span<const unsigned char> certificateDer) = 0;
};

}  // namespace velka
