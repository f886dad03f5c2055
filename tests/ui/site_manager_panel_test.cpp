/*
 * Drives the site manager panel inside an offscreen Qt application, using its public calls and its
 * named child widgets. The first test checks that a root folder disables the edit boxes, that
 * edits to a site are kept when the save question answers yes, and that Connect hands the handler
 * an address built from the fields. The panel writes its sites to an archive file in a temporary
 * data folder. The tests read that file back directly, and also through a second panel built on
 * the same folder. The second test checks which named buttons are enabled for each selection, and
 * that the Save button writes without asking.
 */
#include <csignal>
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QPixmap>
#include <QTreeWidget>

#include "app/site_archive.h"
#include "support/temp_folder.h"
#include "ui/site_manager_panel.h"

namespace {

// The id of the "Shared Sites" root. New sites added to it report it as their parent, and FindItem
// paths begin with its name.
constexpr CsmAddressTree::ItemId SHARED_SITES = 2;

// Returns null when no child has that name, so the tests depend on the panel naming its boxes
// "address", "port", "user", "password" and "remotePath".
QLineEdit* Box(CdlgSiteManager& panel, const char* name) { return panel.findChild<QLineEdit*>(QString::fromLatin1(name)); }

}  // namespace

TEST(SiteManagerPanel, EditsAreSavedOnTheQuestionAndConnectGivesTheAddressAndLogin)
{
    testsupport::TempFolder folder;
    // The panel is given the data folder with a trailing separator.
    const std::string data = folder.Path() + "/";
    // Collects every text shown by the save question; the handler answers true, which keeps the
    // edits.
    std::vector<QString> questions;
    std::string address, user, password;
    {
        // Scoped so that this panel is destroyed before the second panel below reads the archive.
        CdlgSiteManager panel(data);
        panel.SetSaveQuestion([&](const QString& text) {
            questions.push_back(text);
            return true;
        });
        panel.SetConnectHandler([&](const std::string& a, const std::string& u, const std::string& p) {
            address = a;
            user = u;
            password = p;
        });
        panel.show();
        // Three roots, fields disabled on a folder.
        ASSERT_EQ(panel.TreeView()->topLevelItemCount(), 3);
        panel.Select(SHARED_SITES);
        EXPECT_FALSE(Box(panel, "address")->isEnabled());

        panel.NewFolder(QStringLiteral("A"));
        panel.AddNewSite(QStringLiteral("S"));
        // AddNewSite leaves the new site selected, which is how the test learns its id.
        const CsmAddressTree::ItemId site = panel.Selected();
        ASSERT_TRUE(panel.Tree().IsSite(site));
        ASSERT_TRUE(Box(panel, "address")->isEnabled());
        // A new site starts on port 21.
        EXPECT_EQ(Box(panel, "port")->text(), QStringLiteral("21"));

        QTest::keyClicks(Box(panel, "address"), QStringLiteral("127.0.0.1"));
        // Selecting the text first makes the typed 2121 replace the 21 instead of adding to it.
        Box(panel, "port")->selectAll();
        QTest::keyClicks(Box(panel, "port"), QStringLiteral("2121"));
        QTest::keyClicks(Box(panel, "user"), QStringLiteral("tester"));
        QTest::keyClicks(Box(panel, "password"), QStringLiteral("secret"));
        QTest::keyClicks(Box(panel, "remotePath"), QStringLiteral("/pub"));

        // Leaving the edited site asks, and OK keeps the edits in the record and the file.
        panel.Select(SHARED_SITES);
        // Moving the selection away from a changed site asks exactly once.
        ASSERT_EQ(questions.size(), 1u);
        EXPECT_EQ(questions[0], QStringLiteral("Save changes to S?"));
        const CSiteRecord& record = panel.Tree().Record(site);
        EXPECT_EQ(record.m_csAddress, "127.0.0.1");
        EXPECT_EQ(record.m_dwPort, 2121u);
        const CSiteArchiveRead stored = ReadSiteArchive(testsupport::ReadWholeFile(panel.ArchivePath()));
        ASSERT_EQ(stored.aRecords.size(), 2u);
        EXPECT_EQ(stored.aRecords[1].m_csPassword, "secret");

        panel.Select(site);
        panel.resize(720, 420);
        // Saves a screenshot into the working folder; nothing checks it.
        panel.grab().save(QStringLiteral("site_manager_panel.png"));
        panel.ConnectSelected();
        EXPECT_EQ(address, "ftp://127.0.0.1:2121/pub");
        EXPECT_EQ(user, "tester");
        EXPECT_EQ(password, "secret");

        // A rename through the panel rewrites the paths; the site keeps its record.
        panel.Select(panel.Tree().FindItem("Shared Sites\\A"));
        // Renaming folder A moves its site from "Shared Sites\A\S" to "Shared Sites\B\S"; the
        // count stays at one because nothing is unsaved.
        panel.RenameSelected(QStringLiteral("B"));
        EXPECT_NE(panel.Tree().FindItem("Shared Sites\\B\\S"), CsmAddressTree::NO_ITEM);
        EXPECT_EQ(questions.size(), 1u);
    }
    // Closed: the file holds what the panel showed, and a new panel reads it back.
    CdlgSiteManager again(data);
    // A fresh panel finds the renamed path and the typed user, so the rename and the edits both
    // reached the file.
    const CsmAddressTree::ItemId site = again.Tree().FindItem("Shared Sites\\B\\S");
    ASSERT_NE(site, CsmAddressTree::NO_ITEM);
    EXPECT_EQ(again.Tree().Record(site).m_csUser, "tester");
}

TEST(SiteManagerPanel, ButtonsBesideTheTreeFollowTheSelectionAndSaveWithoutAsking)
{
    testsupport::TempFolder folder;
    CdlgSiteManager panel(folder.Path() + "/");
    int questions = 0;
    // The comma expression counts the call and still answers yes.
    panel.SetSaveQuestion([&](const QString&) { return ++questions, true; });
    int connects = 0;
    panel.SetConnectHandler([&](const std::string&, const std::string&, const std::string&) { ++connects; });
    panel.show();
    auto button = [&](const char* name) { return panel.findChild<QPushButton*>(QString::fromLatin1(name)); };
    for (const char* name : {"NewSite", "NewFolder", "Connect", "Save", "Delete"})
        ASSERT_NE(button(name), nullptr) << name;

    // On a root folder: new items yes, Connect, Save and Delete no.
    panel.Select(SHARED_SITES);
    EXPECT_TRUE(button("NewSite")->isEnabled());
    EXPECT_FALSE(button("Connect")->isEnabled());
    EXPECT_FALSE(button("Save")->isEnabled());
    EXPECT_FALSE(button("Delete")->isEnabled());

    panel.AddNewSite(QStringLiteral("S"));
    const CsmAddressTree::ItemId site = panel.Selected();
    EXPECT_TRUE(button("Connect")->isEnabled());
    EXPECT_TRUE(button("Delete")->isEnabled());
    // Save stays disabled until a field of the selected site changes.
    EXPECT_FALSE(button("Save")->isEnabled());
    QTest::keyClicks(Box(panel, "address"), QStringLiteral("10.0.0.7"));
    ASSERT_TRUE(button("Save")->isEnabled());
    button("Save")->click();
    // The button saves without the question, and the site stays selected.
    EXPECT_EQ(questions, 0);
    EXPECT_EQ(panel.Selected(), site);
    EXPECT_FALSE(button("Save")->isEnabled());
    const CSiteArchiveRead stored = ReadSiteArchive(testsupport::ReadWholeFile(panel.ArchivePath()));
    // Only the site is stored here, because this test makes no folder.
    ASSERT_EQ(stored.aRecords.size(), 1u);
    EXPECT_EQ(stored.aRecords[0].m_csAddress, "10.0.0.7");

    button("Connect")->click();
    EXPECT_EQ(connects, 1);
    // A new site made while a site is selected goes beside it.
    panel.AddNewSite(QStringLiteral("T"));
    // With a site selected, the new site is added to that site's parent, Shared Sites, rather than
    // under the site.
    EXPECT_EQ(panel.Tree().Parent(panel.Selected()), SHARED_SITES);
    button("Delete")->click();
    // Delete removes T and selects its parent folder.
    EXPECT_EQ(panel.Selected(), SHARED_SITES);
    EXPECT_EQ(panel.Tree().FindItem("Shared Sites\\T"), CsmAddressTree::NO_ITEM);
    // Screenshots are taken only when the environment variable names a folder.
    if (const char* shots = std::getenv("KORVALO_SCREENSHOT_DIR")) {
        panel.resize(820, 420);
        panel.Select(site);
        panel.grab().save(QString::fromStdString(std::string(shots) + "/site_manager_buttons.png"));
    }
}

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);   // as the program does: a peer's closed socket is an error, not an end
    // Offscreen is used only when the caller chose no platform. It must be set before QApplication
    // is built, which is when the platform is picked.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
