/*
 * Implements the application host on Qt. It installs an application-wide key filter, applies the
 * skin, creates and shows the main window, and reports fatal errors in a message box. The main
 * window needs a running CVexoApp; without one, CreateMainWindow returns false and the later
 * window calls do nothing.
 */
#include "ui/qt_app_host.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>

#include "app/vexo_app.h"
#include "ui/keyboard_filter.h"
#include "ui/main_window.h"
#include "ui/skin.h"

CQtAppHost::CQtAppHost() = default;
CQtAppHost::~CQtAppHost() = default;

void CQtAppHost::InstallKeyboardHook()
{
    m_keyboardFilter = std::make_unique<CKeyboardFilter>();
    qApp->installEventFilter(m_keyboardFilter.get());
}

void CQtAppHost::LoadSkin() { skin::Apply(*qApp); }

bool CQtAppHost::CreateMainWindow(CMainFrame& frame)
{
    CVexoApp* app = GetApp();
    if (!app)
        return false;
    m_mainWindow = std::make_unique<CMainWindow>(frame, *app);
    return true;
}

bool CQtAppHost::OpenInitialPanels()
{
    if (!m_mainWindow)
        return false;
    m_mainWindow->OpenInitialPanels();
    return true;
}

void CQtAppHost::ShowMainWindow()
{
    if (m_mainWindow)
        m_mainWindow->ShowRestored();
}

void CQtAppHost::FatalError(const std::string& text)
{
    QMessageBox::critical(nullptr, QStringLiteral("Korvalo"), QString::fromStdString(text));
    std::fflush(nullptr);
    // _Exit runs no destructors or atexit handlers, so all C output streams are flushed just
    // before it.
    std::_Exit(0);
}
