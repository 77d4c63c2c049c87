#pragma once

#include <string>
#include <vector>

#include "x509/CertRecord.h"

namespace velka {

// The page's certificate filter: alternatives separated by "//", each a list of conditions
// separated by ",". A record passes when every condition of some alternative holds:
//   S_SN=value  the serial, both sides without blanks and leading zeros, in upper case
//   S_CL=value  the "classLevel" field, exactly (an optional leading "|$" is dropped)
//   S_CN=value  occurs in "cn" (an optional leading "|$" is dropped)
//   S_xx=value  the text from the fifth character on occurs in "subject"
//   I_xx=value  the same in "issuer"
// Anything else always holds. An "S_" or "I_" condition shorter than four characters throws
// std::out_of_range("invalid string position").
bool MatchesCertFilter(const std::string& filter, const CertRecord& record);

// True when every condition of the alternative holds (also when it has none).
bool MatchesFilterAlternative(const std::string& alternative, const CertRecord& record);

// The pieces between separators: an empty text gives none, adjacent separators an empty piece,
// a leading separator an empty first piece, a trailing separator no empty last piece.
std::vector<std::string> SplitText(const std::string& text, const std::string& separator);

}  // namespace velka
