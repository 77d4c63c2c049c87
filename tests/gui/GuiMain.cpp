#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "shell/Application.h"
#include "support/CryptoProviders.h"

// The browser tests need one application object for the whole binary, made before any test.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    velka::PrepareCryptoProviders();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (::geteuid() == 0) {
        // The engine refuses its sandbox as root.
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    }
    velka::Application application;
    return RUN_ALL_TESTS();
}
