#pragma once

#include <string>
#include <string_view>

namespace velka {

// The level word of a log line.
enum class LogLevel { Info, Warn, Error };

// The per-user log. Lines look like "[2024/03/05 14:07:09] INFO - message"; national identity
// numbers are masked before a line is written. Nothing here throws: the logger's own failures
// go to the event sink. Messages are UTF-8; one that is not is dropped and reported there.
class Logger {
  public:
    // Sets the log file path (file-system bytes), makes sure its folder exists (0700) and removes
    // an oversized log.
    static void Init(const std::string& logFilePath);

    static void Write(std::string_view message, LogLevel level);
    static void Info(std::string_view message) { Write(message, LogLevel::Info); }
    static void Error(std::string_view message) { Write(message, LogLevel::Error); }

    // Back to the state before Init: later writes are dropped silently.
    static void Reset();

    // The log file path (UTF-8), empty before Init.
    static std::string Path();

  private:
    static void SetPath(std::string utf8Path);
};

// Largest log kept: a larger one is deleted by Logger::Init, and a line that would take the
// file past it during a run starts the file afresh.
inline constexpr unsigned long long kMaxLogFileBytes = 3'145'728;

// Characters of one value kept in a log line (request fields, replies, page messages), and of a
// whole message.
inline constexpr size_t kMaxLogValueChars = 2048;
inline constexpr size_t kMaxLogMessageChars = 16384;

// The value itself when it has at most limit characters (UTF-8; a byte that is not UTF-8 counts
// as one); otherwise its first limit characters followed by a note of how many bytes were left out.
std::string CutForLog(std::string_view value, size_t limit = kMaxLogValueChars);

// Deletes the log file when it is larger than kMaxLogFileBytes.
void RemoveOversizedLog();

// Whether the text starts with the shape of an identity number: a letter A to Z, 1 or 2, eight
// digits (the check digit is not looked at).
inline constexpr size_t kNationalIdLength = 10;
bool LooksLikeNationalId(std::string_view text);

// A copy of the message with every valid identity number's 5th to 7th characters masked. The
// numbers are ASCII, which UTF-8 never holds inside another character, so the scan is bytewise.
std::string RedactForLog(std::string message);

// True when the ten characters form an identity number with a correct check digit.
bool IsValidNationalId(std::string_view candidate);

}  // namespace velka
