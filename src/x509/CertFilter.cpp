#include "x509/CertFilter.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

#include "support/TextEncoding.h"

namespace velka {

namespace {

// The fixed patterns of the filter are spelled out as plain scans: the filter comes from the
// page, and a backtracking matcher's stack and time would grow with its length.

// White space as the ECMAScript class \s knows it in the "C" locale.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One leading and one trailing "//" removed ("^//|//$"); a lone "//" is one match, and in "///"
// the leading match leaves the last "/".
std::string WithoutOuterSeparators(const std::string& filter) {
    std::string_view text(filter);
    const bool leading = text.starts_with("//");
    if (leading) {
        text.remove_prefix(2);
    }
    if (text.ends_with("//")) {
        text.remove_suffix(2);
    }
    return std::string(text);
}

// text without its first count characters. A text that is too short is an error that ends the
// request, not an empty rest that would match everything.
std::string DropFirst(const std::string& text, size_t count) {
    if (count > text.size()) {
        throw std::out_of_range("invalid string position");
    }
    return text.substr(count);
}

// Blanks and then zeros at the start and blanks at the end removed ("^\s*0*|\s*$"), upper case.
std::string NormalizeSerial(const std::string& serial) {
    size_t begin = 0;
    while (begin < serial.size() && IsBlank(serial[begin])) {
        ++begin;
    }
    while (begin < serial.size() && serial[begin] == '0') {
        ++begin;
    }
    size_t end = serial.size();
    while (end > begin && IsBlank(serial[end - 1])) {
        --end;
    }
    return ToUpperText(serial.substr(begin, end - begin));
}

// A leading "|$" removed ("^\|\$").
std::string CleanValue(const std::string& value) {
    return value.starts_with("|$") ? value.substr(2) : value;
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
    const std::vector<std::string> alternatives = SplitText(WithoutOuterSeparators(filter), "//");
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

}  // namespace velka
