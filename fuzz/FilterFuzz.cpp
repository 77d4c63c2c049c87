// The page's certificate filter against a record: the first line is the filter, the following
// lines are the record's serial, cn, subject and issuer.
#include <sstream>
#include <stdexcept>

#include "FuzzSupport.h"
#include "x509/CertFilter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream lines(velka::fuzz::Text(data, size));
    std::string filter;
    std::getline(lines, filter);
    velka::CertRecord record;
    for (const char* key : {"serial", "cn", "subject", "issuer", "classLevel"}) {
        std::string value;
        std::getline(lines, value);
        record.Set(key, value);
    }
    try {
        velka::MatchesCertFilter(filter, record);
    } catch (const std::out_of_range&) {
        // a short "S_" or "I_" condition: the request's error, by design
    }
    return 0;
}
