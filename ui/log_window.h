#pragma once
// The log window: rows of "Source" and "Message" that AddToLogWindow sends from any
// thread. Rows arriving in a burst are shown with one model update; only the newest
// MAX_ROWS rows are kept, so a long run cannot grow without end.

#include <QAbstractTableModel>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <string>
#include <vector>

#include "platform/window_table.h"

class CVexoApp;
class QTableView;

class CLogModel : public QAbstractTableModel {
public:
    static constexpr int MAX_ROWS = 100000;
    enum EColumn { COLUMN_SOURCE, COLUMN_MESSAGE, COLUMN_COUNT };

    explicit CLogModel(int maxRows = MAX_ROWS, QObject* parent = nullptr);

    // Queues a row; it is shown at the next Flush (at the latest FLUSH_DELAY_MS later).
    void Append(std::string source, std::string text);
    void Flush();
    static constexpr int FLUSH_DELAY_MS = 50;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    struct CRow {
        QString csSource;
        QString csMessage;
    };
    struct CPending {
        std::string csSource;
        std::string csMessage;
    };
    int m_nMaxRows;
    std::deque<CRow> m_rows;
    std::vector<CPending> m_pending;
    QTimer m_flushTimer;
};

class CLogWindow : public QWidget, public platform::WindowTarget {
public:
    // Registers itself and becomes the application's m_hwndLogWindow.
    CLogWindow(CVexoApp& app, QWidget* parent = nullptr);
    ~CLogWindow() override;

    platform::LRESULT WindowProc(platform::Message& msg) override;

    CLogModel& Model() { return m_model; }
    QTableView* View() { return m_pView; }
    platform::HWND m_hWnd = 0;

private:
    CVexoApp& m_app;
    CLogModel m_model;
    QTableView* m_pView;
};
