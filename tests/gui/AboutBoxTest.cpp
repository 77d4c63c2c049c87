/*
 * Checks the about box: its title and name line carry the product name with the given version,
 * falling back to 1.0 when the version is empty, and its read-only licence pane holds the Apache
 * 2.0 text, not the SSLeay one, and is long enough to scroll.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>

#include "dialogs/AboutBoxDialog.h"

namespace velka {
namespace {

// Finds the name line by its object name, so the check does not depend on layout order.
QString NameLine(const AboutBoxDialog& about) {
    return about.findChild<QLabel*>(QStringLiteral("nameAndVersion"))->text();
}

TEST(AboutBoxTest, NamesTheApplicationAndItsVersion) {
    AboutBoxDialog about(nullptr, "1.0.2.20251105");
    EXPECT_EQ(about.windowTitle(), QStringLiteral("關於: DaskorVelka2.0"));
    EXPECT_EQ(NameLine(about), QStringLiteral("DaskorVelka2.0, Version 1.0.2.20251105"));
    // An empty version string gives the bare "1.0" in the name line.
    EXPECT_EQ(NameLine(AboutBoxDialog(nullptr, "")), QStringLiteral("DaskorVelka2.0, Version 1.0"));
}

TEST(AboutBoxTest, ShowsTheOpenSslLicenceReadOnlyAndScrollable) {
    AboutBoxDialog about;
    about.show();
    auto* licence = about.findChild<QPlainTextEdit*>(QStringLiteral("licence"));
    ASSERT_NE(licence, nullptr);
    EXPECT_TRUE(licence->isReadOnly());
    const QString text = licence->toPlainText();
    EXPECT_TRUE(text.contains(QStringLiteral("Apache License")));
    EXPECT_TRUE(text.contains(QStringLiteral("Version 2.0, January 2004")));
    EXPECT_FALSE(text.contains(QStringLiteral("SSLeay")));
    // The maximum is read after show(), once the pane has a size; a value above zero means the
    // licence text is taller than the pane.
    EXPECT_GT(licence->verticalScrollBar()->maximum(), 0);
}

}  // namespace
}  // namespace velka
