#pragma once

#include <stdexcept>
#include <string>

namespace velka {

// The client's own exception: carries a wide message and offers its UTF-8 form as what().
class VelkaException : public std::exception {
  public:
    explicit VelkaException(std::wstring message);

    const std::wstring& message() const noexcept { return message_; }
    const char* what() const noexcept override { return utf8_.c_str(); }

  private:
    std::wstring message_;
    std::string utf8_;
};

// An update failure after which the executable may not be in place.
class VelkaUpdateFatalException : public VelkaException {
  public:
    using VelkaException::VelkaException;
};

// Failure of the HTTP client, with a narrow message.
class HttpClientException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace velka
