#include "certificates/CertificateFileDeletion.h"

#include <cstdio>

#include "support/PathText.h"
#include "support/TextEncoding.h"

namespace velka {

Outcome DeleteCertificateFile(const std::string& big5Path) {
    const std::string path = Big5ToUtf8(big5Path);
    // remove() takes a file (or a link itself, never its target) or an empty folder. A path
    // with a NUL would remove what stands before the NUL.
    if (!path.empty() && !HoldsNul(path) && std::remove(path.c_str()) == 0) {
        return StatusCode::Success;
    }
    return StatusCode::DeleteFailed;
}

}  // namespace velka
