/*
 * Builds the program's look: a Fusion base style with one application-wide style sheet, plus
 * helpers that load PNG images from the ":/skin/" resource folder. Toolbar icons are cut from
 * three image strips, one per icon state. Tab icons are chosen by the tab's exact text. Apply is
 * meant to run once on the QApplication, and the icon helpers can be called at any time after
 * that.
 */
#include "ui/skin.h"

#include <QApplication>
#include <QPixmap>

namespace skin {

// The scroll-bar thumb's minimum length is MIN_THUMB with its 1-pixel border.
QString StyleSheet()
{
    // The toolbar buttons' fixed 41-pixel size matches TOOLBAR_BUTTON. Each scroll bar's 13-pixel
    // margin at both ends leaves room for the 13-pixel arrow sub-controls, matching SCROLL_ARROW.
    // The thumb's 8-pixel min-height or min-width plus its top and bottom (or left and right)
    // 1-pixel borders gives MIN_THUMB, 10. The toolbar rule applies only to a QToolBar whose
    // objectName is "MainToolBar". Disabled text across menus, buttons and check boxes uses one
    // grey, and a focused edit or view gets a 2-pixel border, with line edits dropping their
    // padding to 1 pixel so their size doesn't change.
    return QStringLiteral(R"(
QMainWindow, QDialog, QDockWidget > QWidget, QStatusBar, QTabWidget::pane { background: rgb(240,240,240); }
QLabel, QCheckBox, QRadioButton { background: transparent; }
QMenuBar { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 rgb(238,244,252), stop:1 rgb(210,227,248));
           border-bottom: 1px solid rgb(190,214,245); }
QMenuBar::item { background: transparent; padding: 3px 8px; }
QMenuBar::item:selected { background: rgb(194,217,246); border: 1px solid rgb(159,194,241); }
QMenu { background: rgb(238,244,252); border: 1px solid rgb(135,156,192); }
QMenu::item { padding: 4px 24px 4px 28px; }
QMenu::item:selected { background: rgb(194,217,246); border: 1px solid rgb(159,194,241); color: black; }
QMenu::item:disabled { color: rgb(128,128,128); }
QMenu::separator { height: 1px; background: rgb(135,156,192); margin: 3px 6px; }
QToolBar#MainToolBar { border-image: url(:/skin/toolbarH.png); border: none; spacing: 2px; padding: 2px; }
QToolBar#MainToolBar QToolButton { min-width: 41px; max-width: 41px; min-height: 41px; max-height: 41px;
                                   padding: 0px; border: 1px solid transparent; border-radius: 3px; }
QToolBar#MainToolBar QToolButton:hover { border: 1px solid rgb(159,194,241); background: rgba(232,240,251,160); }
QToolBar#MainToolBar QToolButton:pressed { background: rgb(194,217,246); border: 1px solid rgb(89,142,214); }
QStatusBar { border-top: 1px solid rgb(190,214,245); }
QStatusBar QLabel { padding: 0px 6px; border-left: 1px solid rgb(190,214,245); }
QDockWidget::title { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 rgb(210,227,248), stop:1 rgb(159,194,241));
                     padding: 3px 6px; border: 1px solid rgb(89,142,214); }
QTabBar::tab { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 rgb(238,244,252), stop:1 rgb(210,227,248));
               border: 1px solid rgb(190,214,245); padding: 4px 10px; margin-right: 1px; }
QTabBar::tab:selected { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 rgb(232,240,251), stop:1 rgb(159,194,241));
                        border: 1px solid rgb(89,142,214); }
QTabBar::tab:hover:!selected { background: rgb(232,240,251); }
QTabWidget::pane { border: 1px solid rgb(190,214,245); }
QMdiArea QTabBar::tab { min-width: 90px; }
QHeaderView::section { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 rgb(255,255,255), stop:1 rgb(210,227,248));
                       border: none; border-right: 1px solid rgb(159,194,241); border-bottom: 1px solid rgb(89,142,214);
                       padding: 3px 6px; }
QHeaderView::section:pressed { background: rgb(194,217,246); }
QTableView, QTreeView, QListView, QTextBrowser, QPlainTextEdit { background: white; border: 1px solid rgb(190,214,245);
    selection-background-color: rgb(194,217,246); selection-color: black; gridline-color: rgb(232,240,251); }
QLineEdit, QComboBox { background: white; border: 1px solid rgb(159,194,241); padding: 2px; }
QLineEdit:focus, QComboBox:focus { border: 2px solid rgb(89,142,214); padding: 1px; }
QTableView:focus, QTreeView:focus, QListView:focus, QTextBrowser:focus, QPlainTextEdit:focus { border: 2px solid rgb(89,142,214); }
QPushButton { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 rgb(255,255,255), stop:1 rgb(210,227,248));
              border: 1px solid rgb(89,142,214); border-radius: 3px; padding: 4px 14px; min-width: 60px; }
QPushButton:hover { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 rgb(238,244,252), stop:1 rgb(194,217,246)); }
QPushButton:pressed { background: rgb(159,194,241); }
QPushButton:focus { border: 2px solid rgb(89,142,214); }
QPushButton:disabled { color: rgb(128,128,128); border-color: rgb(190,214,245); }
QGroupBox { border: 1px solid rgb(190,214,245); border-bottom-color: rgb(89,142,214); border-right-color: rgb(89,142,214);
            margin-top: 0.6em; background: rgb(240,240,240); }
QGroupBox::title { subcontrol-origin: margin; left: 10px; padding: 0 3px; background: rgb(240,240,240); }
QCheckBox { spacing: 5px; }
QCheckBox:disabled, QRadioButton:disabled { color: rgb(128,128,128); }
QCheckBox::indicator { width: 13px; height: 13px; }
QCheckBox::indicator:checked { image: url(:/skin/CheckerCE.png); }
QCheckBox::indicator:checked:disabled { image: url(:/skin/CheckerCD.png); }
QCheckBox::indicator:unchecked { image: url(:/skin/CheckerUE.png); }
QCheckBox::indicator:unchecked:disabled { image: url(:/skin/CheckerUD.png); }
QRadioButton::indicator { width: 13px; height: 13px; }
QRadioButton::indicator:checked { image: url(:/skin/RadioCE.png); }
QRadioButton::indicator:checked:disabled { image: url(:/skin/RadioCD.png); }
QRadioButton::indicator:unchecked { image: url(:/skin/RadioUE.png); }
QRadioButton::indicator:unchecked:disabled { image: url(:/skin/RadioUD.png); }
QSplitter::handle { background: rgb(159,194,241); }
QMainWindow::separator { background: rgb(190,214,245); width: 4px; height: 4px; }
QMainWindow::separator:hover { background: rgb(89,142,214); }
QScrollBar:vertical { background: rgb(240,240,240); width: 15px; margin: 13px 0px 13px 0px; border: 1px solid rgb(190,213,245); }
QScrollBar::handle:vertical { min-height: 8px; border: 1px solid rgb(89,142,214); border-radius: 2px;
    background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 rgb(232,240,251), stop:1 rgb(159,194,241)); }
QScrollBar::sub-line:vertical { height: 13px; subcontrol-position: top; subcontrol-origin: margin; border: none;
    image: url(:/skin/VScrollTop.png); }
QScrollBar::add-line:vertical { height: 13px; subcontrol-position: bottom; subcontrol-origin: margin; border: none;
    image: url(:/skin/VScrollBottom.png); }
QScrollBar:horizontal { background: rgb(240,240,240); height: 15px; margin: 0px 13px 0px 13px; border: 1px solid rgb(190,213,245); }
QScrollBar::handle:horizontal { min-width: 8px; border: 1px solid rgb(89,142,214); border-radius: 2px;
    background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 rgb(232,240,251), stop:1 rgb(159,194,241)); }
QScrollBar::sub-line:horizontal { width: 13px; subcontrol-position: left; subcontrol-origin: margin; border: none;
    image: url(:/skin/HScrollLeft.png); }
QScrollBar::add-line:horizontal { width: 13px; subcontrol-position: right; subcontrol-origin: margin; border: none;
    image: url(:/skin/HScrollRight.png); }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
QToolTip { background: rgb(238,244,252); border: 1px solid rgb(89,142,214); color: black; }
)");
}

void Apply(QApplication& application)
{
    // The style is set before the sheet, so the sheet's rules are drawn over Fusion rather than
    // over the platform's native style.
    application.setStyle(QStringLiteral("Fusion"));
    application.setStyleSheet(StyleSheet());
    application.setWindowIcon(QIcon(QStringLiteral(":/skin/Korvalo.png")));
}

// The name is given without folder or extension: "Texplorer_blue" becomes
// ":/skin/Texplorer_blue.png". A name with no resource yields a null pixmap.
QPixmap Image(const QString& name) { return QPixmap(QStringLiteral(":/skin/") + name + QStringLiteral(".png")); }

QIcon ToolbarIcon(int index)
{
    // The three strips are loaded once, on the first call, and shared by all later calls; being
    // pixmaps, they need the GUI application to exist by then.
    static const QPixmap normal = Image(QStringLiteral("Toolbar249"));
    static const QPixmap hover = Image(QStringLiteral("Toolbar250"));
    static const QPixmap disabled = Image(QStringLiteral("Toolbar251"));
    // Each icon is a 32-pixel square taken side by side along the strip: index 3 takes x from 96
    // to 127. The same rectangle is cut from all three strips, so the strips must share one
    // layout.
    const QRect piece(index * TOOLBAR_IMAGE, 0, TOOLBAR_IMAGE, TOOLBAR_IMAGE);
    QIcon icon;
    icon.addPixmap(normal.copy(piece), QIcon::Normal);
    // QIcon::Active is the mode used when the mouse is over the button, so the second strip is the
    // hover image.
    icon.addPixmap(hover.copy(piece), QIcon::Active);
    icon.addPixmap(disabled.copy(piece), QIcon::Disabled);
    return icon;
}

QIcon TabIcon(const QString& text, bool selected)
{
    QString base;
    // Texts must match exactly, case included; "Connected nodes" and "Explorer" share one image
    // set.
    if (text == QLatin1String("Connected nodes") || text == QLatin1String("Explorer"))
        base = QStringLiteral("Texplorer");
    else if (text == QLatin1String("Find result"))
        base = QStringLiteral("Tfind_res");
    else if (text == QLatin1String("Navigator"))
        base = QStringLiteral("Tnavigator");
    else if (text == QLatin1String("Transfers"))
        base = QStringLiteral("Ttransfers");
    else if (text == QLatin1String("Site Manager"))
        base = QStringLiteral("Tsite_manager");
    else if (text == QLatin1String("Find"))
        base = QStringLiteral("Tsearch");
    else
        return {};
    // For example, "Navigator" when selected loads ":/skin/Tnavigator_blue.png", and when not
    // selected ":/skin/Tnavigator_gray.png".
    return QIcon(Image(base + (selected ? QStringLiteral("_blue") : QStringLiteral("_gray"))));
}

}  // namespace skin
