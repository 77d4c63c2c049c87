#pragma once

#include <string>
#include <vector>

#include "support/SecretText.h"

namespace velka {

class RequestStatus;

// The identify number proves to the portal that the client holds a hash key: the upper-case
// hexadecimal SHA-256 of the UTF-16LE form of business number, API version, hash key number,
// verify number, member number, "VelkaPFX" and the hash key, concatenated. On failure returns
// empty text and sets StatusCode::IdentifyNoFailed on the status.
std::string ComputeIdentifyNo(const std::string& businessNo, const std::string& verifyNo,
                              const std::string& apiVersion, const std::string& hashKeyNo,
                              const SecretText& hashKey, const std::string& memberNo,
                              RequestStatus& status);

// 32 upper-case hexadecimal characters from 16 random bytes. Throws std::runtime_error when the
// random source fails.
std::string NewVerifyNo();

// 9 decimal digits, leading zeros kept. Throws std::runtime_error when the random source fails.
std::string NewEntryVerifyNo();

}  // namespace velka
