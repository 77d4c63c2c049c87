/*
 * Builds the About window in its constructor: the application title, a name-and-version line, a
 * fixed line of text, the licence read from a Qt resource and an OK button that accepts, all
 * placed in a grid.
 */
#include "dialogs/AboutBoxDialog.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QPlainTextEdit>
#include <iostream>

#include "dialogs/ApplicationInfo.h"

namespace velka {

AboutBoxDialog::AboutBoxDialog(QWidget* parent, const std::string& productVersion)
    : QDialog(parent) {
    const QString title = QString::fromUtf8(kApplicationTitle);
    setWindowTitle(QStringLiteral("關於: ") + title);

    // The line starts with a comma so it reads on from the title: an empty productVersion gives
    // "DaskorVelka2.0, Version 1.0".
    const QString versionLine =
        QStringLiteral(", Version ") +
        (productVersion.empty() ? QStringLiteral("1.0") : QString::fromStdString(productVersion));
    std::cerr << versionLine.toStdString() << std::endl;

    auto* icon = new QLabel(this);
    icon->setPixmap(QIcon(QString::fromLatin1(kApplicationIcon)).pixmap(32, 32));
    auto* name = new QLabel(title + versionLine, this);
    name->setObjectName(QStringLiteral("nameAndVersion"));
    auto* fixedLine = new QLabel(QStringLiteral("Copyright (C) Daskor Velka"), this);

    auto* licence = new QPlainTextEdit(LicenceText(), this);
    licence->setObjectName(QStringLiteral("licence"));
    licence->setReadOnly(true);
    licence->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto* grid = new QGridLayout(this);
    // The icon spans rows 0 and 1, so the name and the fixed line stand to its right; rows 2 and 3
    // span both columns.
    grid->addWidget(icon, 0, 0, 2, 1, Qt::AlignTop);
    grid->addWidget(name, 0, 1);
    grid->addWidget(fixedLine, 1, 1);
    grid->addWidget(licence, 2, 0, 1, 2);
    grid->addWidget(buttons, 3, 0, 1, 2);
    // Only the text column takes the extra width when the window grows.
    grid->setColumnStretch(1, 1);
    resize(620, 300);
}

QString AboutBoxDialog::LicenceText() {
    QFile file(QStringLiteral(":/velkapc/dialogs/openssl-license.txt"));
    // A resource that cannot be opened gives an empty string, so the licence box stays empty and
    // the dialog still opens.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

}  // namespace velka
