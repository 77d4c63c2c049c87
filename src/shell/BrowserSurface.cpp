#include "shell/BrowserSurface.h"

#include <QOpenGLContext>
#include <QOpenGLWidget>
#include <QQuickWindow>
#include <QSGRendererInterface>

namespace velka {

BrowserDrawing PrepareBrowserSurface(QWidget& mainWindow) {
    if (QQuickWindow::graphicsApi() == QSGRendererInterface::Software) {
        return BrowserDrawing::SoftwareAsked;  // QT_QUICK_BACKEND=software: the window stays raster
    }
    // The engine shares the application's global OpenGL context: without one it cannot draw
    // through OpenGL, so it draws in software from the start.
    const QOpenGLContext* shared = QOpenGLContext::globalShareContext();
    if (shared == nullptr || !shared->isValid()) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        return BrowserDrawing::Software;
    }
    // Qt decides a window's surface from the children it has when the window is made: a hidden
    // OpenGL child makes it an OpenGL window from the first show, as the browser's view needs.
    auto* surfaceHolder = new QOpenGLWidget(&mainWindow);
    surfaceHolder->hide();
    return BrowserDrawing::OpenGl;
}

std::string BrowserDrawingNote(BrowserDrawing drawing) {
    switch (drawing) {
        case BrowserDrawing::OpenGl:
            break;
        case BrowserDrawing::Software:
            return "視窗系統未提供 OpenGL，瀏覽器改以軟體繪製";
        case BrowserDrawing::SoftwareAsked:
            return "環境變數 QT_QUICK_BACKEND 要求軟體繪製，瀏覽器以軟體繪製";
    }
    return {};
}

}  // namespace velka
