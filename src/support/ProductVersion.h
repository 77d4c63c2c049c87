#pragma once

#include <iosfwd>
#include <stdexcept>
#include <string>

namespace velka {

// Why an executable's version could not be read.
enum class VersionNoteProblem {
    CannotRead,  // missing, unreadable, or not an ELF file of this machine
    NoNote,      // no "velkapc" note
    BadNote,     // a note whose layout is broken
    NoVersion,   // a note without a non-empty "ProductVersion="
};

class VersionNoteError : public std::runtime_error {
  public:
    VersionNoteError(VersionNoteProblem problem, const std::string& text)
        : std::runtime_error(text), problem_(problem) {}
    VersionNoteProblem problem() const { return problem_; }

  private:
    VersionNoteProblem problem_;
};

// The ProductVersion of the executable at path, from its "velkapc" ELF note. Trailing bytes
// after the ELF image (such as an appended signature) do not matter. Throws VersionNoteError.
std::string ReadProductVersion(const std::string& path);
// The same of the file open as fd (readable, at any offset).
std::string ReadProductVersion(int fd);

// "<program> <version>" of the running executable on out, and 0; when its version cannot be
// read, the reason on err, and 1. For --version: no window, no settings, no store.
int PrintProductVersion(const std::string& program, std::ostream& out, std::ostream& err);

}  // namespace velka
