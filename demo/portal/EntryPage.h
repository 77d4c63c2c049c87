#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace velka::demo {

struct DemoMaterials;

// What the portal makes of the query the client opened it with: the identify number recomputed
// with the demo hash key of the query's number, and whether it and the business number match.
nlohmann::json CheckEntryQuery(const std::multimap<std::string, std::string>& query,
                               const DemoMaterials& materials);

// The entry page: the page template with the entry check and the page settings put in where
// the template holds the marker "/*ENTRY*/null".
std::string RenderEntryPage(const std::string& pageTemplate, const nlohmann::json& entry);

}  // namespace velka::demo
