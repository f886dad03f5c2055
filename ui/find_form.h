#pragma once
// The "Find" tab of the "Manage Windows" bar: the search text with the searches typed
// before, the phrase option and the size filters. Find hands them to the host.

#include <QWidget>

#include <functional>
#include <string>

#include "app/peer_search.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

class CdlgFind : public QWidget {
public:
    using FindHandler = std::function<void(const std::string& text, const CSearchOptions& options)>;

    explicit CdlgFind(QWidget* parent = nullptr);
    void SetFindHandler(FindHandler handler) { m_find = std::move(handler); }
    // Stop ends the search; the host enables it while a search runs.
    void SetStopHandler(std::function<void()> handler) { m_stop = std::move(handler); }
    void SetSearching(bool searching);
    // The line under the form: how the search is getting on.
    void SetStatus(const QString& text);
    QString Status() const;
    QPushButton* StopButton() const { return m_pStop; }

    // The filters as the form shows them; false (with a reason) when a size is not a number.
    bool Options(CSearchOptions& options, QString& error) const;
    // Starts the search typed in the box (Find or Enter).
    void Find();

    QComboBox* TextBox() const { return m_pText; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QComboBox* m_pText;
    QPushButton* m_pFind;
    QPushButton* m_pStop;
    class QLabel* m_pStatus;
    QRadioButton* m_pExact;
    QRadioButton* m_pAnyWord;
    QCheckBox* m_pUseMin;
    QLineEdit* m_pMin;
    QCheckBox* m_pUseMax;
    QLineEdit* m_pMax;
    QCheckBox* m_pUseAddress;
    QLineEdit* m_pAddress;
    FindHandler m_find;
    std::function<void()> m_stop;
};
