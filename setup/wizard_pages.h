/*
 * Declares the widgets that fill the wizard's page area, one class per page template number, plus
 * a label that shows a long path on one line. Pages that collect a choice take the caller's string
 * or flag by reference at construction. Pages that show progress hand out their labels and bars
 * through getters, so the code that owns the page can update them while the work runs.
 */
#pragma once
// The pages shown in the wizard's page area, one class per page template.

#include <QLabel>
#include <QString>
#include <QWidget>

#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QRadioButton;

namespace setup {

inline constexpr int kPageWelcome = 101;
inline constexpr int kPageReadMe = 102;
inline constexpr int kPageDestination = 103;
inline constexpr int kPageGroup = 104;
inline constexpr int kPageStart = 105;
inline constexpr int kPageComplete = 106;
inline constexpr int kPageInstalling = 107;
inline constexpr int kPageUninstallMethod = 110;
inline constexpr int kPageUninstallReady = 114;
inline constexpr int kPageUninstalling = 115;

// "%s" of every text is the product name.
QString Product(const char* text);

// A path on one line: shortened in the middle when it does not fit, whole in its tool tip.
class CPathLabel : public QLabel {
public:
    explicit CPathLabel(QWidget* parent);
    void SetPath(const QString& path);
    QString Path() const { return m_path; }

protected:
    // The width available to the text changes with each resize, so the shortened form of the path
    // has to be worked out again.
    void resizeEvent(QResizeEvent* event) override;

private:
    void Elide();
    // The full path as last set. The label's visible text may be the shortened form, so Path()
    // returns this and not text().
    QString m_path;
};

class CWelcomePage : public QWidget {
public:
    explicit CWelcomePage(QWidget* parent);
};

class CReadMePage : public QWidget {
public:
    CReadMePage(QWidget* parent, const QString& text);
};

class CDestinationPage : public QWidget {
public:
    // installFolder is kept as a reference member, so the string it names must outlive the page.
    CDestinationPage(QWidget* parent, std::string& installFolder);

private:
    void Browse();
    std::string& m_installFolder;
    CPathLabel* m_folder;
};

class CGroupPage : public QWidget {
public:
    // groups is not kept in any member, so it can only be read while the page is being built.
    // groupName is a reference parameter.
    CGroupPage(QWidget* parent, std::string& groupName, const std::vector<std::string>& groups);
    QLineEdit* GroupEdit() const { return m_edit; }
    QListWidget* GroupList() const { return m_list; }

private:
    QLineEdit* m_edit;
    QListWidget* m_list;
};

class CTextPage : public QWidget {
public:
    CTextPage(QWidget* parent, const QString& first, const QString& second);
};

class CInstallingPage : public QWidget {
public:
    explicit CInstallingPage(QWidget* parent);
    CPathLabel* CurrentFile() const { return m_file; }
    QProgressBar* FileBar() const { return m_fileBar; }
    QLabel* TimeRemaining() const { return m_time; }
    QProgressBar* AllBar() const { return m_allBar; }

private:
    CPathLabel* m_file;
    QProgressBar* m_fileBar;
    QLabel* m_time;
    QProgressBar* m_allBar;
};

class CUninstallMethodPage : public QWidget {
public:
    CUninstallMethodPage(QWidget* parent, bool& fullUninstall);
    // Both radio buttons are exposed so that the code owning the page can read or set the
    // uninstall method.
    QRadioButton* DefaultButton() const { return m_default; }
    QRadioButton* FullButton() const { return m_full; }

private:
    QRadioButton* m_default;
    QRadioButton* m_full;
};

class CUninstallingPage : public QWidget {
public:
    explicit CUninstallingPage(QWidget* parent);
    CPathLabel* CurrentFile() const { return m_file; }
    QProgressBar* Bar() const { return m_bar; }

private:
    CPathLabel* m_file;
    QProgressBar* m_bar;
};

}  // namespace setup
