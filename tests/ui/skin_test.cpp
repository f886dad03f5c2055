/*
 * Checks the sizes that dialogs and docking bars keep in the profile, the scroll bar metrics and
 * icons that the skin provides, and the log model's capped list of rows. The Profile fixture
 * points XDG_CONFIG_HOME at a temporary folder before each test, so ProfilePath and OpenProfile
 * use an ini file there and not the user's own. The dialog and bar tests write through their
 * objects and then read the ini back with OpenProfile. The Skin tests measure a styled table view
 * after processing events. The log test checks that appended lines appear only after Flush, and
 * only the newest ones.
 */
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QHeaderView>
#include <QApplication>
#include <QMainWindow>
#include <QScrollBar>
#include <QSettings>
#include <QStringListModel>
#include <QStyleOptionSlider>
#include <QTableView>

#include "support/temp_folder.h"
#include "ui/log_window.h"
#include "ui/profile.h"
#include "ui/resizing_dialog.h"
#include "ui/sizing_bar.h"
#include "ui/skin.h"

namespace {

class Profile : public testing::Test {
protected:
    // Runs before each test body opens the profile; the folder member already exists at that
    // point.
    void SetUp() override { qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(folder / "config")); }
    testsupport::TempFolder folder;
};

TEST_F(Profile, ADialogRemembersItsSizeOnlyAfterTheUserResizedIt)
{
    // The profile file lives under the config home set in SetUp.
    EXPECT_EQ(ProfilePath(), QString::fromStdString(folder / "config/Korvalo/Korvalo.ini"));
    {
        // The size is set by code before show, so destroying this dialog writes no size entry.
        CMyResizingDialog dialog(0x97);
        dialog.resize(300, 200);
        dialog.show();
        QApplication::processEvents();
    }
    EXPECT_FALSE(OpenProfile()->contains("97/CX"));
    {
        CMyResizingDialog dialog(0x97);
        dialog.resize(300, 200);
        dialog.show();
        QApplication::processEvents();
        // A resize after showing counts as the user's, so destruction stores 420 and 333 as CX and
        // CY under the dialog's section.
        dialog.resize(420, 333);
        QApplication::processEvents();
    }
    auto profile = OpenProfile();
    EXPECT_EQ(profile->value("97/CX").toInt(), 420);
    EXPECT_EQ(profile->value("97/CY").toInt(), 333);
    // A new dialog with the same id opens at the stored size, without setting one itself.
    CMyResizingDialog again(0x97);
    again.show();
    QApplication::processEvents();
    EXPECT_EQ(again.size(), QSize(420, 333));
}

TEST_F(Profile, BarSizesBelowTheMinimumLoadAsTheMinimum)
{
    // Each case holds the stored profile value, the bar's current size, its minimum and the result
    // TakeSize must give. A missing value or "junk" keeps the current 250, 30 is raised to 80, 500
    // is taken as is, and 80 stays 80.
    struct Case {
        QVariant stored;
        int current;
        int minimum;
        int expected;
    };
    for (const Case& c : {Case{QVariant(), 250, 80, 250}, Case{QVariant(30), 250, 80, 80},
                          Case{QVariant(500), 250, 80, 500}, Case{QVariant("junk"), 250, 80, 250},
                          Case{QVariant(80), 250, 80, 80}})
        EXPECT_EQ(CSizingControlBar::TakeSize(c.stored, c.current, c.minimum), c.expected) << c.stored.toString().toStdString();

    QMainWindow window;
    CSizingControlBar bar("Log Window", 133, &window);
    auto profile = OpenProfile();
    const QString section = CSizingControlBar::SectionName("Korvalo", 133);
    // The section name is the prefix, then "-SCBar-", then the bar id.
    EXPECT_EQ(section, "Korvalo-SCBar-133");
    // A stored width of 10 is below the bar's minimum, so loading clamps it to
    // MinimumBarSize().width(); the height of 222 loads unchanged.
    profile->setValue(section + "/sizeHorzCX", 10);
    profile->setValue(section + "/sizeHorzCY", 222);
    profile->setValue(section + "/sizeVertCX", 333);
    bar.LoadState(*profile, "Korvalo");
    EXPECT_EQ(bar.HorzSize(), QSize(bar.MinimumBarSize().width(), 222));
    EXPECT_EQ(bar.VertSize().width(), 333);

    // Saving writes all six keys, including those that were never loaded.
    bar.SaveState(*profile, "Korvalo");
    for (const char* key : {"sizeHorzCX", "sizeHorzCY", "sizeVertCX", "sizeVertCY", "sizeFloatCX", "sizeFloatCY"})
        EXPECT_TRUE(profile->contains(section + "/" + key)) << key;
}

TEST(Skin, AThousandItemListWithTenVisibleHasATenPixelThumbAndThirteenPixelArrows)
{
    QTableView view;
    view.setStyleSheet(skin::StyleSheet());
    QStringList items;
    for (int i = 0; i < 1000; ++i)
        items << QString::number(i);
    QStringListModel model(items);
    view.setModel(&model);
    view.verticalHeader()->setDefaultSectionSize(20);
    // Ten rows of 20 px, plus two frame widths, plus the header height, so exactly ten rows fit
    // and the page step is 10.
    view.resize(200, 10 * 20 + 2 * view.frameWidth() + view.horizontalHeader()->sizeHint().height());
    view.show();
    QApplication::processEvents();
    QScrollBar* bar = view.verticalScrollBar();
    ASSERT_EQ(bar->maximum() - bar->minimum() + 1, 991);   // 1,000 items, 10 on a page
    // The style computes sub-control rectangles from an option, so the option is filled from the
    // bar's current range, page and position.
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.orientation = Qt::Vertical;
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.pageStep = bar->pageStep();
    option.sliderPosition = bar->value();
    option.sliderValue = bar->value();
    option.subControls = QStyle::SC_All;
    const QRect thumb = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
    // A thumb in proportion would take 10/1000 of the track, so this passes only if the skin
    // enforces its minimum.
    EXPECT_EQ(thumb.height(), skin::MIN_THUMB);
    const QRect down = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarAddLine, bar);
    EXPECT_EQ(down.height(), skin::SCROLL_ARROW);
}

TEST(Skin, EveryToolbarAndTabImageIsInTheResources)
{
    // Each toolbar index must yield a non-null 32 px pixmap in the Normal, Active and Disabled
    // modes.
    for (int i = 0; i < skin::TOOLBAR_BUTTONS; ++i) {
        const QIcon icon = skin::ToolbarIcon(i);
        for (QIcon::Mode mode : {QIcon::Normal, QIcon::Active, QIcon::Disabled})
            EXPECT_FALSE(icon.pixmap(32, mode).toImage().isNull()) << i;
    }
    for (const char* text : {"Connected nodes", "Explorer", "Find result", "Navigator", "Transfers", "Site Manager", "Find"})
        for (bool selected : {true, false})
            EXPECT_FALSE(skin::TabIcon(text, selected).isNull()) << text;
    // A tab name with no image gives a null icon, so the checks above can fail.
    EXPECT_TRUE(skin::TabIcon("Bottom Tabs", true).isNull());
}

TEST(LogModel, KeepsOnlyTheNewestRows)
{
    // Holds at most five rows.
    CLogModel model(5);
    // Warning mode reports model inconsistencies as Qt warnings instead of aborting.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
    auto rows = [&model] {
        QStringList texts;
        for (int i = 0; i < model.rowCount(); ++i)
            texts << model.index(i, CLogModel::COLUMN_MESSAGE).data().toString();
        return texts;
    };
    for (int i = 0; i < 3; ++i)
        model.Append("src", "m" + std::to_string(i));
    EXPECT_EQ(model.rowCount(), 0);   // shown at the next flush
    model.Flush();
    EXPECT_EQ(rows(), QStringList({"m0", "m1", "m2"}));
    for (int i = 3; i < 7; ++i)
        model.Append("src", "m" + std::to_string(i));
    model.Flush();
    // After seven appends with room for five, m0 and m1 have been dropped.
    EXPECT_EQ(rows(), QStringList({"m2", "m3", "m4", "m5", "m6"}));
    // A burst longer than the whole list keeps its own newest rows.
    for (int i = 7; i < 20; ++i)
        model.Append("src", "m" + std::to_string(i));
    model.Flush();
    // The thirteen lines m7 to m19 outnumber the capacity, so only m15 to m19 remain and every
    // earlier row is gone.
    EXPECT_EQ(rows(), QStringList({"m15", "m16", "m17", "m18", "m19"}));
    EXPECT_EQ(model.index(0, CLogModel::COLUMN_SOURCE).data().toString(), "src");
}

}  // namespace
