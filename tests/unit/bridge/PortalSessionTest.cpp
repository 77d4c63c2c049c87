/*
 * Checks PortalSession's two held values: HoldsFileAndPassword turns true only once both a file
 * path and a password were set, in either order. Clear empties both, and OpenPassword throws
 * std::runtime_error when no password is held.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "bridge/PortalSession.h"

namespace velka {
namespace {

TEST(PortalSession, HoldsFileAndPasswordOnlyWithBothAndClearEmptiesBoth) {
    PortalSession session;
    session.SetFilePath("/home/u/M0001.pfx");
    EXPECT_FALSE(session.HoldsFileAndPassword());
    EXPECT_EQ(session.FilePath(), "/home/u/M0001.pfx");

    session.Clear();
    session.SetPassword("Pa55word");
    EXPECT_FALSE(session.HoldsFileAndPassword());
    session.SetFilePath("/home/u/M0001.pfx");
    EXPECT_TRUE(session.HoldsFileAndPassword());
    EXPECT_EQ(session.OpenPassword(), "Pa55word");

    session.Clear();
    EXPECT_FALSE(session.HoldsFileAndPassword());
    EXPECT_EQ(session.FilePath(), "");
    EXPECT_THROW(session.OpenPassword(), std::runtime_error);
}

// An empty string still counts as a set password, so having a password is tracked apart from its
// content.
TEST(PortalSession, EmptyPasswordIsAPassword) {
    PortalSession session;
    session.SetPassword("");
    EXPECT_FALSE(session.HoldsFileAndPassword());
    session.SetFilePath("/home/u/M0001.pfx");
    EXPECT_TRUE(session.HoldsFileAndPassword());
    EXPECT_EQ(session.OpenPassword(), "");
}

TEST(PortalSession, EachSessionHoldsItsOwn) {
    PortalSession first;
    PortalSession second;
    first.SetFilePath("/home/u/M0001.pfx");
    first.SetPassword("Pa55word");
    EXPECT_FALSE(second.HoldsFileAndPassword());
    EXPECT_EQ(second.FilePath(), "");
    // Setting the second session's password must leave the first session's value untouched.
    second.SetPassword("other");
    EXPECT_EQ(first.OpenPassword(), "Pa55word");
}

}  // namespace
}  // namespace velka
