/*
 * Shows the offered certificates in a four-column list, one row per entry in the order given, with
 * the first row preselected. OK, a double-click or Cancel ends the dialog, and Chosen maps the
 * current row back to its index in offered.
 */
#include "dialogs/ClientCertificateDialog.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace velka {

ClientCertificateDialog::ClientCertificateDialog(QWidget* parent, const QString& host,
                                                 const QList<OfferedCertificate>& offered)
    : QDialog(parent), list_(new QTreeWidget(this)) {
    setWindowTitle(QStringLiteral("選擇用戶端憑證"));
    setObjectName(QStringLiteral("ClientCertificateDialog"));
    auto* layout = new QVBoxLayout(this);
    auto* prompt =
        new QLabel(QStringLiteral("%1 要求用戶端憑證，請選擇要使用的憑證:").arg(host), this);
    prompt->setWordWrap(true);
    layout->addWidget(prompt);

    list_->setObjectName(QStringLiteral("certificates"));
    // Rows stay flat, so a row's top-level index equals its index in offered.
    list_->setRootIsDecorated(false);
    list_->setHeaderLabels({QStringLiteral("主旨"), QStringLiteral("簽發者"),
                            QStringLiteral("有效期自"), QStringLiteral("有效期至")});
    for (const OfferedCertificate& certificate : offered) {
        list_->addTopLevelItem(new QTreeWidgetItem(
            {certificate.subject, certificate.issuer, certificate.validFrom, certificate.validTo}));
    }
    list_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // With the preselection, OK on an untouched list picks the first certificate; an empty list
    // leaves no current item.
    if (!offered.isEmpty()) {
        list_->setCurrentItem(list_->topLevelItem(0));
    }
    layout->addWidget(list_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("確定"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(list_, &QTreeWidget::itemDoubleClicked, this, &QDialog::accept);
    layout->addWidget(buttons);
    resize(640, 280);
}

int ClientCertificateDialog::Chosen() const {
    QTreeWidgetItem* current = list_->currentItem();
    // Gives -1 when nothing is current, as with an empty list; the result does not depend on how
    // exec ended, so the caller tells OK from Cancel by exec's return.
    return current != nullptr ? list_->indexOfTopLevelItem(current) : -1;
}

}  // namespace velka
