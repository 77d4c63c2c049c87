#pragma once

namespace velka {

inline constexpr const char* kMainWindowTitle = "DSKR-CA";
// The application title: the about item, the about box and the caption of plain message boxes.
inline constexpr const char* kApplicationTitle = "DaskorVelka2.0";
inline constexpr const char* kApplicationIcon = ":/velkapc/shell/velkapc.png";

// The main window's size in logical pixels; Qt scales it by the screen's device pixel ratio.
inline constexpr int kMainWindowWidth = 460;
inline constexpr int kMainWindowHeight = 680;

}  // namespace velka
