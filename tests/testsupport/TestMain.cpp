#include <gtest/gtest.h>

#include "support/CryptoProviders.h"

// The tests' main, set up as the client's own main sets up the process.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    velka::PrepareCryptoProviders();
    return RUN_ALL_TESTS();
}
