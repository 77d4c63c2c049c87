// The client's side of a package install's update, against the real PackageKit.
//
// In the test run: with no system bus, PackageKit is unavailable, and says so at once.
// On a Debian root where PackageKit runs on the system bus and the firm's repository offers a
// newer version of the installed client (scripts/test-apt-channel), with
//   VELKA_PACKAGE_CLIENT        the installed client's executable
//   VELKA_PACKAGE_NEXT_VERSION  the version the repository offers
// set: the client's package is found, updated with progress and the outcome reported.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "update/PackageUpdate.h"

namespace velka {
namespace {

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool OnAPackageRoot() {
    return !Environment("VELKA_PACKAGE_CLIENT").empty();
}

// Records the steps and percentages PackageKit reported.
class RecordedProgress : public PackageUpdateProgress {
  public:
    void Progressed(PackageStep step, int percent) override {
        const std::lock_guard lock(mutex_);
        steps.insert(step);
        EXPECT_GE(percent, -1);
        EXPECT_LE(percent, 100);
        if (percent > 0) {
            sawPercent = true;
        }
    }

    std::set<PackageStep> steps;
    bool sawPercent = false;

  private:
    std::mutex mutex_;
};

TEST(PackageKitManagerTest, WithoutASystemBusPackageKitIsUnavailable) {
    if (OnAPackageRoot()) {
        GTEST_SKIP() << "PackageKit runs here";
    }
    ASSERT_EQ(::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1),
              0);
    const PackageManager packages = PackageKitManager();
    EXPECT_THROW(packages.owningPackage("/usr/bin/env"), PackageManagerUnavailable);
}

TEST(PackageKitManagerTest, UpdatesTheClientsPackageFromTheFirmsRepository) {
    if (!OnAPackageRoot()) {
        GTEST_SKIP() << "needs an installed client package and PackageKit on the system bus";
    }
    const std::string client = Environment("VELKA_PACKAGE_CLIENT");
    const std::string next = Environment("VELKA_PACKAGE_NEXT_VERSION");
    const PackageManager packages = PackageKitManager();

    const std::optional<InstalledPackage> installed = packages.owningPackage(client);
    ASSERT_TRUE(installed.has_value()) << "no package holds " << client;
    EXPECT_EQ(installed->name, "velkapc");
    EXPECT_NE(installed->version, next);
    EXPECT_FALSE(packages.owningPackage("/nonexistent/velkapc").has_value());

    RecordedProgress progress;
    const PackageUpdateResult result = packages.update(*installed, progress);
    EXPECT_EQ(result.end, PackageUpdateEnd::Installed) << result.detail;
    EXPECT_EQ(result.version, next);
    EXPECT_TRUE(progress.steps.count(PackageStep::Refreshing));
    EXPECT_TRUE(progress.steps.count(PackageStep::Installing));
    EXPECT_TRUE(progress.sawPercent);
    const std::optional<InstalledPackage> updated = packages.owningPackage(client);
    ASSERT_TRUE(updated.has_value());
    EXPECT_EQ(updated->version, next);

    // Asked again, the repository has nothing newer.
    RecordedProgress again;
    EXPECT_EQ(packages.update(*updated, again).end, PackageUpdateEnd::NoneAvailable);
}

}  // namespace
}  // namespace velka
