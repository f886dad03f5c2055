/*
 * Declares the Qt host, which owns the keyboard filter and the main window for its own lifetime.
 * MainWindow returns null until CreateMainWindow has succeeded.
 */
#pragma once
// The application host of the Qt program.

#include <memory>

#include "app/app_host.h"

class CKeyboardFilter;
class CMainWindow;

class CQtAppHost : public CAppHost {
public:
    CQtAppHost();
    ~CQtAppHost() override;
    void InstallKeyboardHook() override;
    void LoadSkin() override;
    bool CreateMainWindow(CMainFrame& frame) override;
    bool OpenInitialPanels() override;
    void ShowMainWindow() override;
    void FatalError(const std::string& text) override;

    CMainWindow* MainWindow() { return m_mainWindow.get(); }

private:
    std::unique_ptr<CKeyboardFilter> m_keyboardFilter;
    std::unique_ptr<CMainWindow> m_mainWindow;
};
