#pragma once

#include <string>
#include <vector>

#include "CertFactory.h"

namespace velka::test {

// Certificates of a test update publisher: a root that deployments trust and a code-signing
// certificate it issued.
struct UpdatePublisher {
    IssuedCert root;
    IssuedCert signer;
};

// rootName tells publishers apart; codeSigning false leaves the signer without that usage.
UpdatePublisher MakeUpdatePublisher(const std::string& rootName, bool codeSigning = true);

// The file's bytes followed by a detached CMS signature of them and the client's trailer, as
// scripts/sign-update writes it.
std::string SignUpdateBytes(const std::string& bytes, const IssuedCert& signer);

}  // namespace velka::test
