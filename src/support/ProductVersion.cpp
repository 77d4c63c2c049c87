/*
 * Reads a product version string out of a 64-bit little-endian ELF executable, either the running
 * one or a given path or descriptor. The file header is checked first, then each section header is
 * read in turn. Every note section is loaded whole and walked note by note for one named
 * "velkapc", whose content must start with "ProductVersion=". Every failure throws
 * VersionNoteError carrying a VersionNoteProblem, and PrintProductVersion turns any exception into
 * a message and an exit code.
 */
#include "support/ProductVersion.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ostream>

#include "support/ExecutablePath.h"
#include "support/UniqueFd.h"

namespace velka {

namespace {

constexpr char kNoteName[] = "velkapc";
constexpr char kVersionKey[] = "ProductVersion=";
// Note sections hold a few hundred bytes; a huge one is not ours to read into memory.
constexpr uint64_t kMaxNoteSectionBytes = 1 << 20;

[[noreturn]] void Fail(VersionNoteProblem problem, const std::string& text) {
    throw VersionNoteError(problem, text);
}

// Reads exactly size bytes at offset with pread, looping over short reads; end of file (0) or an
// error gives false. pread leaves the descriptor's own offset alone, so a caller's fd may sit
// anywhere.
bool ReadAt(int fd, void* buffer, size_t size, uint64_t offset) {
    auto* out = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (got <= 0) {
            return false;
        }
        out += got;
        size -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

// Only 64-bit little-endian files whose section headers have the expected size pass; anything else
// is reported as CannotRead.
bool IsNativeElf(const Elf64_Ehdr& header) {
    return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
           header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_ident[EI_DATA] == ELFDATA2LSB &&
           header.e_shentsize == sizeof(Elf64_Shdr);
}

// Rounds value up to a multiple of alignment, for example 13 with alignment 4 gives 16.
uint64_t AlignUp(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// The content of the "velkapc" note in one note section, or false when it has none.
bool FindNote(const std::string& section, uint64_t alignment, std::string& content) {
    uint64_t offset = 0;
    // Each note is a header, then a name padded to the alignment, then content padded likewise;
    // the walk stops when no whole header is left.
    while (offset + sizeof(Elf64_Nhdr) <= section.size()) {
        Elf64_Nhdr header{};
        std::memcpy(&header, section.data() + offset, sizeof(header));
        const uint64_t nameOffset = offset + sizeof(header);
        const uint64_t contentOffset = AlignUp(nameOffset + header.n_namesz, alignment);
        const uint64_t end = AlignUp(contentOffset + header.n_descsz, alignment);
        if (contentOffset + header.n_descsz > section.size()) {
            Fail(VersionNoteProblem::BadNote, "note runs past its section");
        }
        // n_namesz counts the name's trailing NUL, so the comparison includes it:
        // sizeof(kNoteName) is 8 for the seven letters.
        const std::string name(section.data() + nameOffset, header.n_namesz);
        if (name == std::string(kNoteName, sizeof(kNoteName))) {
            content.assign(section.data() + contentOffset, header.n_descsz);
            return true;
        }
        offset = end;
    }
    return false;
}

std::string VersionFromContent(std::string content) {
    // Strips trailing NUL padding; content of only NULs becomes empty because npos + 1 wraps to 0,
    // and it then fails as NoVersion.
    content.erase(content.find_last_not_of('\0') + 1);
    // rfind at position 0 is a prefix test; the key with nothing after it also counts as no
    // version.
    if (content.rfind(kVersionKey, 0) != 0 || content.size() == std::strlen(kVersionKey)) {
        Fail(VersionNoteProblem::NoVersion, "no ProductVersion in the note");
    }
    const std::string version = content.substr(std::strlen(kVersionKey));
    if (version.find('\0') != std::string::npos) {
        Fail(VersionNoteProblem::BadNote, "ProductVersion holds a zero byte");
    }
    return version;
}

// The version of the executable open as fd; what names it in the failure.
std::string ReadVersionNote(int fd, const std::string& what) {
    Elf64_Ehdr header{};
    if (fd < 0 || !ReadAt(fd, &header, sizeof(header), 0) || !IsNativeElf(header)) {
        Fail(VersionNoteProblem::CannotRead, "cannot read an executable " + what);
    }
    for (uint16_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section{};
        if (!ReadAt(fd, &section, sizeof(section),
                    header.e_shoff + uint64_t{i} * sizeof(Elf64_Shdr))) {
            Fail(VersionNoteProblem::BadNote, "section table cannot be read");
        }
        if (section.sh_type != SHT_NOTE) {
            continue;
        }
        if (section.sh_size > kMaxNoteSectionBytes) {
            Fail(VersionNoteProblem::BadNote, "note section too large");
        }
        std::string bytes(section.sh_size, '\0');
        if (!ReadAt(fd, bytes.data(), bytes.size(), section.sh_offset)) {
            Fail(VersionNoteProblem::BadNote, "note section cannot be read");
        }
        std::string content;
        // A section aligned to 8 is walked with 8-byte padding, any other with 4.
        if (FindNote(bytes, section.sh_addralign == 8 ? 8 : 4, content)) {
            return VersionFromContent(content);
        }
    }
    Fail(VersionNoteProblem::NoNote, "no velkapc note");
}

}  // namespace

std::string ReadProductVersion(const std::string& path) {
    // A failed open gives -1, which ReadVersionNote reports as CannotRead naming the path.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return ReadVersionNote(fd.get(), "at " + path);
}

std::string ReadProductVersion(int fd) {
    return ReadVersionNote(fd, "in the open file");
}

int PrintProductVersion(const std::string& program, std::ostream& out, std::ostream& err) {
    try {
        out << program << ' ' << ReadProductVersion(CurrentExePath()) << '\n';
        return 0;
    } catch (const std::exception& error) {
        err << program << ": cannot read the version: " << error.what() << '\n';
        return 1;
    }
}

}  // namespace velka
