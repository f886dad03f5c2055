#pragma once
// The program's blue-grey skin: one style sheet with the palette, and the images of the
// resource file (":/skin/<name>.png").

#include <QIcon>
#include <QString>

class QApplication;

namespace skin {

inline constexpr int TOOLBAR_BUTTONS = 9;
inline constexpr int TOOLBAR_IMAGE = 32;
inline constexpr int TOOLBAR_BUTTON = 41;
// Each arrow of a scroll bar is this long; the thumb is never shorter than MIN_THUMB.
inline constexpr int SCROLL_ARROW = 13;
inline constexpr int MIN_THUMB = 10;

QString StyleSheet();
void Apply(QApplication& application);
QPixmap Image(const QString& name);
// Toolbar image i (0..8): normal, under the mouse and disabled from the three strips.
QIcon ToolbarIcon(int index);
// The tab images of a panel kind by the tab's text: the "_blue" image for the selected
// tab, "_gray" otherwise; a null icon for texts without images.
QIcon TabIcon(const QString& text, bool selected);

}  // namespace skin
