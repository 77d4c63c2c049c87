/*
 * Handles the entry check. CheckEntryQuery reads the query the client opened, recomputes the
 * identify number with the hash key the query selects, and reports whether the business number and
 * the identify number match. RenderEntryPage serialises that JSON with every "<" escaped and puts
 * it into the page template where the marker stands.
 */
#include "EntryPage.h"

#include "DemoFolder.h"
#include "portal/IdentifyNumbers.h"
#include "status/RequestStatus.h"
#include "support/TextEncoding.h"

namespace velka::demo {
namespace {

// std::multimap::find returns some element with the name, so a repeated parameter yields only one
// of its values. An absent parameter and an empty one both give "".
std::string Parameter(const std::multimap<std::string, std::string>& query, const char* name) {
    const auto found = query.find(name);
    return found == query.end() ? std::string() : found->second;
}

}  // namespace

nlohmann::json CheckEntryQuery(const std::multimap<std::string, std::string>& query,
                               const DemoMaterials& materials) {
    const std::string businessNo = Parameter(query, "BusinessNo");
    const std::string hashKeyNo = Parameter(query, "HashKeyNo");
    const std::string identifyNo = Parameter(query, "IdentifyNo");
    bool identifyMatches = false;
    // Only key numbers "1" and "2" exist. Any other value, including an absent one, leaves
    // identifyMatches false without computing anything.
    if (hashKeyNo == "1" || hashKeyNo == "2") {
        RequestStatus status;
        const std::string expected = ComputeIdentifyNo(
            businessNo, Parameter(query, "VerifyNo"), Parameter(query, "ApiVersion"), hashKeyNo,
            hashKeyNo == "1" ? materials.hashKey1 : materials.hashKey2,
            Parameter(query, "MemberNo"), status);
        // An empty result counts as failure, so an empty IdentifyNo in the query never matches a
        // failed computation. The status is not inspected.
        identifyMatches = !expected.empty() && expected == identifyNo;
    }
    return {{"businessNo", businessNo},
            {"businessNoMatches", businessNo == materials.businessNo},
            {"verifyNo", Parameter(query, "VerifyNo")},
            {"hashKeyNo", hashKeyNo},
            {"identifyNo", identifyNo},
            {"identifyNoMatches", identifyMatches},
            {"raFunc", Parameter(query, "RAFunc")}};
}

std::string RenderEntryPage(const std::string& pageTemplate, const nlohmann::json& entry) {
    // Query values end up inside a script element: no "<" may close it early.
    std::string data = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string safe;
    for (char c : data) {
        safe += c == '<' ? std::string("\\u003c") : std::string(1, c);
    }
    static const std::string marker = "/*ENTRY*/null";
    std::string page = pageTemplate;
    const size_t at = page.find(marker);
    // Only the first marker is replaced. A template without the marker comes back unchanged.
    if (at != std::string::npos) {
        page.replace(at, marker.size(), safe);
    }
    return page;
}

}  // namespace velka::demo
