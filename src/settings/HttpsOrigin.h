#pragma once

#include <optional>
#include <string>

namespace velka {

// The canonical form of an https origin, as a browser reports a document's origin: scheme and
// host in lower case, an internationalised host name in its ASCII (punycode) form, the default
// port 443 dropped. Accepts "https://" + host name or IPv4 address + optional ":port" (1 to
// 65535) and nothing after it; anything else (another scheme, a path, user information, a
// trailing slash, a host that is no valid name) gives nullopt.
std::optional<std::string> CanonicalHttpsOrigin(const std::string& text);

}  // namespace velka
