// The dialogs of the update check and of "Add URL…", driven as a user does, offscreen.
// With KORVALO_SCREENSHOT_DIR set, each dialog is also saved there as a picture.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>

#include "base/transfer_codes.h"
#include "support/temp_folder.h"
#include "ui/add_url_dialog.h"
#include "ui/already_exists_dialog.h"
#include "ui/query_update_dialog.h"

namespace {

// Saves a picture only when the environment variable names a folder, so runs without it behave the
// same. The folder is not created here, and the result of save() is ignored, so a failed save
// never fails a test.
void Screenshot(QWidget& widget, const char* name)
{
    if (const char* folder = std::getenv("KORVALO_SCREENSHOT_DIR"))
        widget.grab().save(QString(folder) + "/" + name + ".png");
}

// Runs exec() with then() acting on the shown dialog.
int ExecWith(QDialog& dialog, const std::function<void()>& then)
{
    // A zero-interval single shot fires only once the loop that exec() starts is running, so
    // then() acts on the dialog while it is shown and modal. With the dialog as context, the call
    // is dropped if the dialog is gone first. exec() returns whatever then() made the dialog end
    // with, Accepted or Rejected.
    QTimer::singleShot(0, &dialog, then);
    return dialog.exec();
}

// Takes the first QDialogButtonBox found among the dialog's children, so it serves only dialogs
// built with one that holds the requested standard button.
QPushButton* Button(QDialog& dialog, QDialogButtonBox::StandardButton which)
{
    return dialog.findChild<QDialogButtonBox*>()->button(which);
}

}  // namespace

// Each case builds a fresh dialog, so one exec() result cannot carry into the next. Of the four
// ways out, only OK is expected to give Accepted. The trailing escaped quote in the question
// checks that Question() returns the text unchanged.
TEST(QueryUpdateDialog, OkAcceptsCancelAndClosingReject)
{
    struct Case {
        const char* name;
        std::function<void(CdlgQueryUpdate&)> act;
        int result;
    } cases[] = {
        {"OK", [](CdlgQueryUpdate& d) { Button(d, QDialogButtonBox::Ok)->click(); }, QDialog::Accepted},
        {"Cancel", [](CdlgQueryUpdate& d) { Button(d, QDialogButtonBox::Cancel)->click(); }, QDialog::Rejected},
        {"Escape", [](CdlgQueryUpdate& d) { QTest::keyClick(&d, Qt::Key_Escape); }, QDialog::Rejected},
        {"closed", [](CdlgQueryUpdate& d) { d.close(); }, QDialog::Rejected},
    };
    for (const Case& c : cases) {
        // Labels any failure inside the loop with the case name.
        SCOPED_TRACE(c.name);
        CdlgQueryUpdate dialog(nullptr, "Quick Update", "Would you like to start the Quick Update?\"");
        EXPECT_EQ(dialog.windowTitle(), "Quick Update");
        EXPECT_EQ(dialog.Question(), "Would you like to start the Quick Update?\"");
        // The picture is taken before act() runs, so it shows the dialog still open. Every case
        // writes the same file name, and the last one wins.
        EXPECT_EQ(ExecWith(dialog, [&] {
                      Screenshot(dialog, "query_update_dialog");
                      c.act(dialog);
                  }),
                  c.result);
    }
}

// The four bad inputs and the good one are all tried inside one exec(). Each refused OK must leave
// the dialog open with an error naming the reason, and only the final valid input ends it.
TEST(AddUrlDialog, RefusesWhatCannotBeDownloadedAndGivesTheRecord)
{
    testsupport::TempFolder folder;
    CAddUrlDialog dialog(nullptr, QString::fromStdString(folder.Path()));
    // The boxes are found by object name, so the test depends on the dialog naming them url, name
    // and folder.
    auto* url = dialog.findChild<QLineEdit*>("url");
    auto* name = dialog.findChild<QLineEdit*>("name");
    auto* where = dialog.findChild<QLineEdit*>("folder");
    const int result = ExecWith(dialog, [&] {
        struct Refused {
            const char* url;
            const char* name;
            const char* folder;
            const char* says;
        } refused[] = {
            {"ftp://host/file", "", "", "not an http:// or https:// address"},
            {"https://host/a b", "", "", "cannot be sent"},
            {"https://host/file", "../x", "", "may not hold"},
            {"https://host/file", "", "relative/folder", "Choose the folder"},
        };
        // Every row sets all three boxes, so nothing left from a previous row can decide the
        // result. An empty folder in the table stands for the valid temp folder, so in each row
        // only the named field is wrong.
        for (const Refused& r : refused) {
            url->setText(r.url);
            name->setText(r.name);
            where->setText(*r.folder ? QString(r.folder) : QString::fromStdString(folder.Path()));
            Button(dialog, QDialogButtonBox::Ok)->click();
            // Still visible means the click did not accept: a refused input keeps the dialog's
            // loop running.
            EXPECT_TRUE(dialog.isVisible()) << r.url;
            EXPECT_TRUE(dialog.Error().contains(r.says)) << dialog.Error().toStdString();
        }
        // The address has a port, a percent-encoded space and a query. The expected file name
        // comes from the path alone, decoded, with the query dropped.
        url->setText("https://downloads.example:8443/pub/Debian%2012.iso?mirror=1");
        // With the name box empty, the name has to come from the address.
        name->clear();
        where->setText(QString::fromStdString(folder / "new/sub"));
        Screenshot(dialog, "add_url_dialog");
        Button(dialog, QDialogButtonBox::Ok)->click();
    });
    // Stops before reading the record if the dialog did not accept, and prints the error the
    // dialog gave.
    ASSERT_EQ(result, QDialog::Accepted) << dialog.Error().toStdString();
    const CTransferRecord& record = dialog.Record();
    EXPECT_EQ(record.csFullFromAddress, "https://downloads.example:8443/pub/Debian%2012.iso?mirror=1");
    EXPECT_EQ(record.csFileName, "Debian 12.iso");
    // The folder comes back with a trailing slash added.
    EXPECT_EQ(record.csDownloadTo, folder / "new/sub/");
    EXPECT_EQ(record.csProtocol, "HTTP");
    EXPECT_EQ(record.csDestinProtocol, "FILE");
    EXPECT_EQ(record.bSsl, 1);
}

// The number goes before the last dot, so "archive.tar.gz" gives "archive.tar (1).gz". A name
// whose only dot is its first character, like ".bashrc", gets the number at the end. With "(1)"
// and "(2)" taken, the callback says yes twice and "(3)" is returned.
TEST(AlreadyExistsDialog, FreeNameNumbersTheStemAndSkipsTakenNames)
{
    struct Case {
        const char* name;
        std::set<std::string> taken;
        std::string free;
    } cases[] = {
        {"name.ext", {}, "name (1).ext"},
        {"name.ext", {"name (1).ext", "name (2).ext"}, "name (3).ext"},
        {"archive.tar.gz", {}, "archive.tar (1).gz"},
        {"README", {"README (1)"}, "README (2)"},
        {".bashrc", {}, ".bashrc (1)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FreeFileName(c.name, [&](const std::string& n) { return c.taken.count(n) > 0; }), c.free) << c.name;
    // A name at the length limit stays within it, its extension kept whole.
    const std::string longName = std::string(251, 'x') + ".bin";
    // 251 x's plus ".bin" is 255 characters. Adding " (1)" would make 259, so at least four
    // characters must come off the stem while ".bin" stays whole.
    const std::string free = FreeFileName(longName, [](const std::string&) { return false; });
    EXPECT_LE(free.size(), 255u);
    EXPECT_EQ(free.substr(free.size() - 8), " (1).bin");
}

// Without a free name the Rename button stays hidden. Given one, the button is shown, the label
// named FreeName shows the name, and clicking Rename makes Ask() return ASK_RENAME.
TEST(AlreadyExistsDialog, RenameIsOfferedOnlyWithAFreeNameAndAnswersRename)
{
    CExistsFileFacts there{true, 5, "01.02.2026 10:00"};
    CExistsFileFacts coming{true, 3, ""};
    CdlgAlreadyExists without(QStringLiteral("/tmp/a.txt\nAlready exists"), QStringLiteral("Already exist !!!"), there, coming);
    // show() is needed because isVisible() is false for the children of a window that was never
    // shown.
    without.show();
    EXPECT_FALSE(without.Button(QStringLiteral("Rename"))->isVisible());
    EXPECT_FALSE(without.Button(QStringLiteral("Resume"))->isVisible());   // the file there is larger

    CdlgAlreadyExists dialog(QStringLiteral("/tmp/a.txt\nAlready exists"), QStringLiteral("Already exist !!!"), there, coming,
                             nullptr, QStringLiteral("a (1).txt"));
    // The lambda is called at once so the single shot is queued before Ask() starts its loop, in
    // the same way ExecWith does for exec().
    const int answer = [&] {
        QTimer::singleShot(0, &dialog, [&] {
            EXPECT_TRUE(dialog.Button(QStringLiteral("Rename"))->isVisible());
            EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("FreeName"))->text(), QStringLiteral("a (1).txt"));
            Screenshot(dialog, "already_exists_rename");
            dialog.Button(QStringLiteral("Rename"))->click();
        });
        return dialog.Ask();
    }();
    EXPECT_EQ(answer, ASK_RENAME);
}

int main(int argc, char** argv)
{
    // The offscreen platform is chosen only when none is set, so a run can still ask for a real
    // display. It must be set before QApplication is built, because the platform is picked then.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // QApplication is built first, and Qt may take its own arguments out of argc/argv before gtest
    // reads the rest.
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
