/*
 * Reads the user's answers from standard input and writes prompts to standard error, leaving
 * standard output free. Each read takes one line and drops a trailing carriage return.
 * ReadPassword hides the typed text only when standard input is a terminal. Confirm treats
 * anything but an answer starting with y or Y as no.
 */
#include <termios.h>
#include <unistd.h>

#include <iostream>

#include "certtool/CertTool.h"

namespace velka {

namespace {

// Empty on end of input or a failed read, so callers can tell "nothing typed" (an empty line) from
// "no input left".
std::optional<std::string> ReadLine() {
    std::string line;
    if (!std::getline(std::cin, line)) {
        return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

// Turns terminal echo off for its lifetime.
class EchoOff {
  public:
    EchoOff() {
        if (::tcgetattr(STDIN_FILENO, &saved_) == 0) {
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            // active_ is set only when the change took effect, so the destructor restores only a
            // terminal it really changed; TCSAFLUSH also drops input typed before the prompt.
            active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~EchoOff() {
        if (active_) {
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    termios saved_{};
    bool active_ = false;
};

}  // namespace

std::ostream& TerminalConsole::Out() {
    return std::cout;
}

std::ostream& TerminalConsole::Err() {
    return std::cerr;
}

std::optional<std::string> TerminalConsole::ReadPassword(const std::string& prompt) {
    // Piped input gets no prompt and no terminal change, as there is no echo to hide.
    if (::isatty(STDIN_FILENO) == 0) {
        return ReadLine();
    }
    std::cerr << prompt << std::flush;
    std::optional<std::string> password;
    {
        // The inner block restores echo before the newline below is written.
        const EchoOff quiet;
        password = ReadLine();
    }
    // The user's Enter was not echoed, so the line is ended here.
    std::cerr << '\n';
    return password;
}

bool TerminalConsole::Confirm(const std::string& question) {
    std::cerr << question << " [y/N] " << std::flush;
    const std::optional<std::string> answer = ReadLine();
    return answer && !answer->empty() && (answer->front() == 'y' || answer->front() == 'Y');
}

}  // namespace velka
