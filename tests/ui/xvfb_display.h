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
    void Stop();

private:
    int m_pid = 0;
};

}  // namespace testsupport
