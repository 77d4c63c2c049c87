#include "shell/PagePrinting.h"

#include <QPrintDialog>
#include <QPrinter>
#include <QWebEngineView>
#include <memory>

#include "support/Logger.h"

namespace velka {

namespace {

// Holds the printer while the engine prints into it: printing ends asynchronously.
class PagePrinter : public QObject {
  public:
    explicit PagePrinter(QWebEngineView& view) : QObject(&view), view_(view) {
        connect(&view, &QWebEngineView::printRequested, this, &PagePrinter::Print);
        connect(&view, &QWebEngineView::printFinished, this, &PagePrinter::Finished);
    }
    ~PagePrinter() override {
        // The window closed while the engine still prints: its printing thread may be painting
        // into the printer, and nothing reports when it stops once the view is gone. The
        // printer is left to it rather than destroyed under it.
        if (printer_) {
            static_cast<void>(printer_.release());
        }
    }
    PagePrinter(const PagePrinter&) = delete;
    PagePrinter& operator=(const PagePrinter&) = delete;

  private:
    void Print() {
        if (printer_) {
            return;
        }
        auto printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
        QPrintDialog dialog(printer.get(), view_.window());
        if (dialog.exec() != QDialog::Accepted) {
            return;
        }
        printer_ = std::move(printer);
        view_.print(printer_.get());
    }

    void Finished(bool success) {
        if (!success) {
            Logger::Error("列印失敗");
        }
        printer_.reset();
    }

    QWebEngineView& view_;
    std::unique_ptr<QPrinter> printer_;
};

}  // namespace

void EnablePrinting(QWebEngineView& view) {
    new PagePrinter(view);  // owned by the view
}

}  // namespace velka
