#pragma once

#include <QDialog>
#include <QList>
#include <QString>

class QTreeWidget;

namespace velka {

// One certificate the browser may present, as the user reads it.
struct OfferedCertificate {
    QString subject;
    QString issuer;
    QString validFrom;  // ISO 8601 dates
    QString validTo;
};

// Asked when a site requires a client certificate: lists the certificates the engine offers
// (subject, issuer, validity) for the user to choose one, or to refuse with Cancel.
class ClientCertificateDialog : public QDialog {
    Q_OBJECT

  public:
    ClientCertificateDialog(QWidget* parent, const QString& host,
                            const QList<OfferedCertificate>& offered);

    // The index of the chosen certificate, -1 when none is selected.
    int Chosen() const;

  private:
    QTreeWidget* list_;
};

}  // namespace velka
