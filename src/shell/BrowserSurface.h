#pragma once

#include <string>

class QWidget;

namespace velka {

// How the embedded browser draws: through OpenGL where the window system gives a context, in
// software where it gives none (or where the user's environment asked for software).
enum class BrowserDrawing { OpenGl, Software, SoftwareAsked };

// Chooses how the browser draws and prepares the main window for it, before the window is first
// shown: the window is then made with the surface the browser needs, and never has to be made
// anew while it runs (a window made anew is hidden and shown again, which ends a modal run).
BrowserDrawing PrepareBrowserSurface(QWidget& mainWindow);

// The log line that says a software fallback was chosen; empty for OpenGL.
std::string BrowserDrawingNote(BrowserDrawing drawing);

}  // namespace velka
