#pragma once

namespace velka {

inline constexpr const char* kMainWindowTitle = "DSKR-CA";
// The application title: the about item, the about box and the caption of plain message boxes.
inline constexpr const char* kApplicationTitle = "DaskorVelka2.0";
inline constexpr const char* kApplicationIcon = ":/velkapc/shell/velkapc.png";
// The desktop entry's name without ".desktop", which is also the AppStream id and the icon's
// name in the icon theme: docks and menus group the window under the entry by it.
inline constexpr const char* kDesktopFileName = "com.daskorvelka.velkapc";

// The main window's size in logical pixels; Qt scales it by the screen's device pixel ratio.
inline constexpr int kMainWindowWidth = 460;
inline constexpr int kMainWindowHeight = 680;

}  // namespace velka
