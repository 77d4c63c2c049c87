#include "support/VelkaException.h"

#include "support/TextEncoding.h"

namespace velka {

namespace {

// what() must never throw, so a message that is not valid text keeps a readable fallback.
std::string DescribeForWhat(const std::wstring& message) {
    try {
        return WideToUtf8(message);
    } catch (const std::exception&) {
        return "VelkaException";
    }
}

}  // namespace

VelkaException::VelkaException(std::wstring message)
    : message_(std::move(message)), utf8_(DescribeForWhat(message_)) {}

}  // namespace velka
