#pragma once

#include <string>

namespace velka {

// A short secret (a hash key) that is wiped from memory when it goes away and has no way to be
// printed or streamed by accident: the value is read only through reveal().
class SecretText {
  public:
    SecretText() = default;
    explicit SecretText(const std::string& value);
    ~SecretText();

    SecretText(const SecretText& other);
    SecretText& operator=(const SecretText& other);
    SecretText(SecretText&& other);
    SecretText& operator=(SecretText&& other);

    const std::string& reveal() const { return value_; }
    bool empty() const { return value_.empty(); }

  private:
    void wipe() noexcept;

    std::string value_;
};

}  // namespace velka
