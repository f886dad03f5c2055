#pragma once
// A private X server (Xvfb) for widget tests that need a real window: started on a free
// display number, made the display of this process, ended with the object.

#include <string>

namespace testsupport {

class XvfbDisplay {
public:
    XvfbDisplay() = default;
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // Starts the server and sets DISPLAY and QT_QPA_PLATFORM=xcb; false (error says why)
    // when it did not come up within a few seconds.
    bool Start(std::string& error);
    // Starts openbox on the display, for focus and keys as a desktop gives them; false
    // (error says why) when it is not installed or did not come up.
    bool StartWindowManager(std::string& error);
    void Stop();

    // Real key strokes through the X server (xdotool key syntax: "Tab", "shift+Tab",
    // "KP_Enter"), or typed text; false when xdotool failed.
    static bool Keys(const std::string& keys);
    static bool Type(const std::string& text);
    static bool HaveXdotool();

private:
    int m_pid = 0;
    int m_windowManager = 0;
};

}  // namespace testsupport
