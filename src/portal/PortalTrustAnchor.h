#pragma once

#include <string>
#include <vector>

namespace velka {

// Whether a server certificate the browser refused may still be accepted: its chain (DER, the
// server's certificate first) must verify with OpenSSL against the PEM certificates of the
// deployment's portal trust anchor, for TLS server use, with the server's own certificate
// naming host (a DNS name or an IP address). An empty anchor path accepts nothing.
bool ChainsToTrustAnchor(const std::vector<std::string>& derChain, const std::string& anchorPath,
                         const std::string& host);

}  // namespace velka
