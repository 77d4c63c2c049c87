#pragma once

#include <exception>
#include <string>

namespace velka {

// The client's own exceptions, all rooted at FatalError. Expected failures are never exceptions:
// operations report them as status codes (status/RequestStatus) or as results. An exception is
// for what the client cannot go on from, and it ends the application where it arrives:
//
//   std::exception
//    └─ FatalError              an unexpected failure, told in the client's own words (UTF-8).
//        │                      The bridge frame logs "發生錯誤: " + message at ERROR, shows it in
//        │                      the error box and the application quits; reading the local
//        │                      version at start does the same with its own texts. The one place
//        │                      that catches a FatalError and goes on is the self-update's check
//        │                      (update/SelfUpdate): a failed update step is logged and the start
//        │                      continues with the running version.
//        ├─ UpdateFatalError    the self-update could not leave the executable in place: even the
//        │                      update check shows it and ends the application.
//        ├─ UpdateStartFailed   (update/UpdateSteps.h) the new version did not come up and the old
//        │                      one is back: the update check tells the user and goes on.
//        └─ TextConversionError a text has no form in the encoding asked for (malformed UTF-8, a
//                               character Big5 lacks). Its message is the conversion's own text
//                               ("bad conversion", "iconv conversion failed", "iconv_open
//                               failed"), which the frame shows as it shows a library's failure:
//                               "發生標準例外: " + text.
//
// Besides these only the libraries' own exceptions travel, and only inside the layer that uses
// the library: the JSON library's errors inside the bridge (the frame shows them after
// "發生標準例外: "), the HTTP client's HttpClientException inside the start's network work
// (support/HttpClient.h), whose callers all catch it and go on.
class FatalError : public std::exception {
  public:
    explicit FatalError(std::string message) : message_(std::move(message)) {}

    // The message, UTF-8.
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

// An update failure after which the executable may not be in place.
class UpdateFatalError : public FatalError {
  public:
    using FatalError::FatalError;
};

// A text that has no form in the encoding asked for.
class TextConversionError : public FatalError {
  public:
    using FatalError::FatalError;
};

}  // namespace velka
