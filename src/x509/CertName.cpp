#include "x509/CertName.h"

#include <algorithm>
#include <vector>

namespace velka {

std::string NameEntryText(const X509_NAME* name, int nid) {
    // The call takes a non-const name but only reads it.
    X509_NAME* readable = const_cast<X509_NAME*>(name);
    const int length = X509_NAME_get_text_by_NID(readable, nid, nullptr, 0);
    if (length < 0) {
        return {};
    }
    std::vector<char> buffer(static_cast<size_t>(length) + 1, '\0');
    if (X509_NAME_get_text_by_NID(readable, nid, buffer.data(), length + 1) < 0) {
        return {};
    }
    return std::string(buffer.data());
}

std::string OneLineName(const X509_NAME* name) {
    std::vector<char> buffer(4096, '\0');
    if (X509_NAME_oneline(name, buffer.data(), static_cast<int>(buffer.size())) == nullptr) {
        return {};
    }
    std::string text(buffer.data());
    if (text.empty()) {
        // A certificate may leave its subject empty when it carries an alternative name.
        return text;
    }
    text.erase(0, 1);
    std::replace(text.begin(), text.end(), '/', ',');
    return text;
}

}  // namespace velka
