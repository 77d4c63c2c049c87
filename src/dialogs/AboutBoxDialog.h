#pragma once

#include <QDialog>
#include <string>

namespace velka {

// The About window: the application's name and product version, and the licence of the
// cryptography library the client contains.
class AboutBoxDialog : public QDialog {
    Q_OBJECT

  public:
    // productVersion: the executable's product version; empty shows "1.0".
    explicit AboutBoxDialog(QWidget* parent = nullptr, const std::string& productVersion = {});

    // The licence text shown, that of OpenSSL 3 (Apache License 2.0).
    static QString LicenceText();
};

}  // namespace velka
