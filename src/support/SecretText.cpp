#include "support/SecretText.h"

#include "support/WipeOnExit.h"

namespace velka {

SecretText::SecretText(const std::string& value) : value_(value) {}

SecretText::~SecretText() {
    wipe();
}

SecretText::SecretText(const SecretText& other) : value_(other.value_) {}

SecretText& SecretText::operator=(const SecretText& other) {
    if (this != &other) {
        wipe();
        value_ = other.value_;
    }
    return *this;
}

// A moved-from std::string may keep its characters in its small buffer, so the value is copied
// and the source wiped rather than handed over.
SecretText::SecretText(SecretText&& other) : value_(other.value_) {
    other.wipe();
}

SecretText& SecretText::operator=(SecretText&& other) {
    if (this != &other) {
        wipe();
        value_ = other.value_;
        other.wipe();
    }
    return *this;
}

void SecretText::wipe() noexcept {
    WipeSecret(value_);
}

}  // namespace velka
