#include "x509/CertFilter.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

#include "support/TextEncoding.h"

namespace velka {

namespace {

// Compiled once: the filter runs for every certificate of the store on every request.
const std::regex& OuterSeparators() {
    static const std::regex pattern("^//|//$");
    return pattern;
}
const std::regex& SerialPadding() {
    static const std::regex pattern(R"(^\s*0*|\s*$)");
    return pattern;
}
const std::regex& ValueMarker() {
    static const std::regex pattern(R"(^\|\$)");
    return pattern;
}

// text without its first count characters. A text that is too short is an error that ends the
// request, not an empty rest that would match everything.
std::string DropFirst(const std::string& text, size_t count) {
    if (count > text.size()) {
        throw std::out_of_range("invalid string position");
    }
    return text.substr(count);
}

std::string NormalizeSerial(const std::string& serial) {
    return ToUpperText(ReplaceByPattern(serial, SerialPadding(), ""));
}

std::string CleanValue(const std::string& value) {
    return ReplaceByPattern(value, ValueMarker(), "");
}

bool SerialEquals(const std::string& condition, const CertRecord& record) {
    return NormalizeSerial(DropFirst(condition, 5)) == NormalizeSerial(record.Get("serial"));
}

bool ClassLevelEquals(const std::string& condition, const CertRecord& record) {
    return CleanValue(DropFirst(condition, 5)) == record.Get("classLevel");
}

bool CommonNameContains(const std::string& condition, const CertRecord& record) {
    return record.Get("cn").find(CleanValue(DropFirst(condition, 5))) != std::string::npos;
}

// "S_O=Example" looks for "Example": the prefix and the next two characters go, whatever they
// are, so "S_OU=Dept" looks for "=Dept".
bool FieldContainsRest(const std::string& condition, const CertRecord& record,
                       std::string_view field) {
    return record.Get(field).find(DropFirst(DropFirst(condition, 2), 2)) != std::string::npos;
}

struct ConditionRule {
    std::string_view prefix;
    bool (*holds)(const std::string& condition, const CertRecord& record);
};

// Tried in this order; the first prefix that starts the condition decides.
constexpr std::array kConditionRules{
    ConditionRule{"S_SN=", SerialEquals},
    ConditionRule{"S_CL=", ClassLevelEquals},
    ConditionRule{"S_CN=", CommonNameContains},
    ConditionRule{"S_", [](const std::string& c,
                           const CertRecord& r) { return FieldContainsRest(c, r, "subject"); }},
    ConditionRule{"I_", [](const std::string& c,
                           const CertRecord& r) { return FieldContainsRest(c, r, "issuer"); }},
};

bool ConditionHolds(const std::string& condition, const CertRecord& record) {
    for (const ConditionRule& rule : kConditionRules) {
        if (condition.starts_with(rule.prefix)) {
            return rule.holds(condition, record);
        }
    }
    return true;
}

}  // namespace

bool MatchesCertFilter(const std::string& filter, const CertRecord& record) {
    const std::vector<std::string> alternatives =
        SplitText(ReplaceByPattern(filter, OuterSeparators(), ""), "//");
    return std::any_of(alternatives.begin(), alternatives.end(),
                       [&](const std::string& alternative) {
                           return MatchesFilterAlternative(alternative, record);
                       });
}

bool MatchesFilterAlternative(const std::string& alternative, const CertRecord& record) {
    const std::vector<std::string> conditions = SplitText(alternative, ",");
    return std::all_of(conditions.begin(), conditions.end(), [&](const std::string& condition) {
        return ConditionHolds(condition, record);
    });
}

std::vector<std::string> SplitText(const std::string& text, const std::string& separator) {
    std::vector<std::string> pieces;
    if (separator.empty()) {
        return text.empty() ? pieces : std::vector<std::string>{text};
    }
    size_t position = 0;
    while (position < text.size()) {
        const size_t found = text.find(separator, position);
        if (found == std::string::npos) {
            pieces.push_back(text.substr(position));
            break;
        }
        pieces.push_back(text.substr(position, found - position));
        position = found + separator.size();
    }
    return pieces;
}

std::string ReplaceByPattern(const std::string& text, const std::string& pattern,
                             const std::string& format) {
    return ReplaceByPattern(text, std::regex(pattern), format);
}

std::string ReplaceByPattern(const std::string& text, const std::regex& pattern,
                             const std::string& format) {
    return std::regex_replace(text, pattern, format);
}

}  // namespace velka
