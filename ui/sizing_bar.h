#pragma once
// A docking bar that remembers three sizes: docked horizontally (top or bottom), docked
// vertically (left or right) and floating, in the profile section "%s-SCBar-%d" with the
// keys "sizeHorzCX", "sizeHorzCY", "sizeVertCX", "sizeVertCY", "sizeFloatCX", "sizeFloatCY".
// A stored size below the bar's minimum loads as the minimum.

#include <QDockWidget>
#include <QSize>

class QMainWindow;
class QSettings;

class CSizingControlBar : public QDockWidget {
public:
    CSizingControlBar(const QString& title, int barId, QWidget* parent);

    static QString SectionName(const QString& base, int barId);
    // The stored value when there is one, else the current one; the minimum when below it.
    static int TakeSize(const QVariant& stored, int current, int minimum);

    int BarId() const { return m_nBarId; }
    QSize MinimumBarSize() const { return m_szMin; }
    QSize HorzSize() const { return m_szHorz; }
    QSize VertSize() const { return m_szVert; }
    QSize FloatSize() const { return m_szFloat; }

    void LoadState(QSettings& profile, const QString& base);
    void SaveState(QSettings& profile, const QString& base) const;
    // Gives the bar its remembered size where it is docked now; later resizes are remembered.
    void ApplySize(QMainWindow& window);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    int m_nBarId;
    QSize m_szMin{80, 60};
    QSize m_szHorz{600, 160};
    QSize m_szVert{260, 400};
    QSize m_szFloat{400, 300};
    bool m_bTracking = false;
};
