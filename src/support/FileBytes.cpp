#include "support/FileBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/PathText.h"
#include "support/TextEncoding.h"
#include "support/UniqueFd.h"

namespace velka {

std::optional<std::vector<unsigned char>> ReadOpenFile(int fd) {
    struct stat st = {};
    if (::fstat(fd, &st) != 0) {
        return std::nullopt;
    }
    std::vector<unsigned char> bytes(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0));
    size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;  // the file shrank meanwhile: keep what is there
        }
        filled += static_cast<size_t>(n);
    }
    bytes.resize(filled);
    return bytes;
}

std::optional<std::vector<unsigned char>> ReadWholeFile(const std::string& path) {
    RequireUtf8(path);  // a malformed path fails here, before any file call
    if (HoldsNul(path)) {
        return std::nullopt;
    }
    // Non-blocking, so that a FIFO or a device named by the page cannot hold the caller in the
    // open; only a regular file, checked on the opened descriptor, is read.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st = {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return ReadOpenFile(fd.get());
}

std::vector<unsigned char> LoadCertificateFileBytes(const std::string& path) {
    try {
        return ReadWholeFile(path).value_or(std::vector<unsigned char>{});
    } catch (const std::exception&) {
        return {};
    }
}

bool WriteAll(int fd, std::span<const unsigned char> bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace velka
