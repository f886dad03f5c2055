/*
 * Table-driven tests fix how the script reader behaves on text helpers, file entries and
 * shortcuts, run and setup marks, dialog mode, the registry section, install paths that leave
 * their folder, and registry value conversion. Each case table feeds one text through the function
 * under test and compares the result field by field. The failing input is streamed into the
 * message, so a failure names its case.
 */
#include <gtest/gtest.h>

#include "setup/registry_section.h"
#include "setup/script_text.h"
#include "setup/setup_log.h"
#include "setup/setup_script.h"

#include <algorithm>
#include <memory>

using namespace setup;

namespace {

// Builds a byte vector from int literals so cases can write 0xFF or 'a' without casts; each value
// is narrowed by static_cast, so 256 would become 0.
std::vector<std::uint8_t> Bytes(std::initializer_list<int> values)
{
    std::vector<std::uint8_t> bytes;
    for (int v : values)
        bytes.push_back(static_cast<std::uint8_t>(v));
    return bytes;
}

}  // namespace

TEST(ScriptText, GetTagTextReadsOnlyInsideTheText)
{
    // The expected output holds "untouched" in failing cases, which requires the output string to
    // keep its starting value when nothing is found.
    struct Case {
        const char* text;
        const char* opening;
        const char* closing;
        std::size_t limit;
        bool found;
        const char* value;
    };
    // The tags match with exact case. The first opening tag wins, and an empty field counts as
    // found. A field longer than limit fails, while one of exactly limit characters ("abc" with
    // limit 3) succeeds.
    const Case cases[] = {
        {"a<P1=\"x.exe\">b", "<P1=\"", "\">", kNoLimit, true, "x.exe"},
        {"<P1=\"\">", "<P1=\"", "\">", kNoLimit, true, ""},
        {"<P1=\"first\"><P1=\"second\">", "<P1=\"", "\">", kNoLimit, true, "first"},
        {"<P1=\"no end", "<P1=\"", "\">", kNoLimit, false, "untouched"},
        {"<p1=\"x\">", "<P1=\"", "\">", kNoLimit, false, "untouched"},     // exact case
        {"<P1=\"", "<P1=\"", "\">", kNoLimit, false, "untouched"},         // text ends at the opening
        {"<P1=\"abcd\">", "<P1=\"", "\">", 3, false, "untouched"},         // overlong field
        {"<P1=\"abc\">", "<P1=\"", "\">", 3, true, "abc"},
    };
    for (const Case& c : cases) {
        std::string value = "untouched";
        EXPECT_EQ(GetTagText(c.text, c.opening, c.closing, value, c.limit), c.found) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(ScriptText, HelpersCompareAndConvert)
{
    // MyStrStr ignores case, so "PROG" finds "Prog". A needle longer than the haystack is never
    // found.
    EXPECT_TRUE(MyStrStr("a,Prog,N=", "PROG"));
    EXPECT_TRUE(MyStrStr("x n=\"y\"", "N="));
    EXPECT_FALSE(MyStrStr("PRO", "PROG"));

    // RemoveSubString drops every occurrence: all the spaces here, and both "ab" pairs of "abab",
    // which leaves an empty string.
    std::string text = " 0A 1b  ff ";
    RemoveSubString(text, " ");
    EXPECT_EQ(text, "0A1bff");
    std::string nothing = "abab";
    RemoveSubString(nothing, "ab");
    EXPECT_EQ(nothing, "");

    struct Case {
        const char* hex;
        std::vector<std::uint8_t> bytes;
    };
    // StringToNumber with base 16 rewrites the string in place as bytes, two digits per byte, and
    // returns the byte count. A lone last digit fills a high nibble ("ABC" gives 0xAB, 0xC0). In
    // "zz1" each z counts as 0, giving 0x00, 0x10.
    const Case cases[] = {
        {"0A1bff", Bytes({0x0A, 0x1B, 0xFF})},
        {"ABC", Bytes({0xAB, 0xC0})},
        {"zz1", Bytes({0x00, 0x10})},   // non-digits count as 0
        {"", {}},
    };
    for (const Case& c : cases) {
        std::string value = c.hex;
        EXPECT_EQ(StringToNumber(value, 16), c.bytes.size()) << c.hex;
        EXPECT_EQ(std::vector<std::uint8_t>(value.begin(), value.end()), c.bytes) << c.hex;
    }

    // ReadDecimal skips leading spaces and a plus sign and stops at the first non-digit. It
    // saturates at 4294967295, as for "99999999999", gives that same maximum for "-1", and gives 0
    // when no digit leads.
    EXPECT_EQ(ReadDecimal("256"), 256U);
    EXPECT_EQ(ReadDecimal("  +42xyz"), 42U);
    EXPECT_EQ(ReadDecimal("99999999999"), 4294967295U);
    EXPECT_EQ(ReadDecimal("-1"), 4294967295U);
    EXPECT_EQ(ReadDecimal("abc"), 0U);
}

TEST(SetupScript, FileEntriesShortcutsAndMarks)
{
    struct Expect {
        bool shortcut;
        ShortcutClass shortcutClass;
        const char* name;
        const char* path;
    };
    struct Case {
        const char* script;
        std::vector<Expect> entries;
    };
    // Entries count from 1 without gaps, so a script lacking entry 1 yields none, and the last
    // case stops before missing entry 3. Only a value of exactly "NULL" means no shortcut.
    // Anything else gets the name DEFAULT unless N= gives one, and PROG picks the Program class.
    const Case cases[] = {
        // Entry 1 missing: nothing is installed.
        {"<LNK2=NULL<P2=\"a.txt\">", {}},
        {"<LNK1=NULL<P1=\"a.txt\">", {{false, ShortcutClass::Other, "", "a.txt"}}},
        {"<LNK1=null<P1=\"a.txt\">", {{true, ShortcutClass::Other, "DEFAULT", "a.txt"}}},
        {"<LNK1=prog,N=\"Main\"<P1=\"bin\\main.exe\">", {{true, ShortcutClass::Program, "Main", "bin\\main.exe"}}},
        // A line break before the file tag belongs to VALUE, which is no longer "NULL".
        {"<LNK1=NULL\r\n<P1=\"a.txt\">", {{true, ShortcutClass::Other, "DEFAULT", "a.txt"}}},
        {"<LNK1=DESK<P1=\"a\"><LNK2=PROG<P2=\"b\"><LNK4=NULL<P4=\"d\">",
         {{true, ShortcutClass::Other, "DEFAULT", "a"}, {true, ShortcutClass::Program, "DEFAULT", "b"}}},
    };
    for (const Case& c : cases) {
        ScriptContent content = ReadScript(c.script);
        ASSERT_EQ(content.entries.size(), c.entries.size()) << c.script;
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            const ScriptEntry& got = content.entries[i];
            // The entry number must equal its position plus one, so entries come back in ascending
            // order.
            EXPECT_EQ(got.n, static_cast<int>(i) + 1);
            EXPECT_EQ(got.bShortcut, c.entries[i].shortcut) << c.script;
            if (got.bShortcut) {
                EXPECT_EQ(got.shortcutClass, c.entries[i].shortcutClass) << c.script;
                EXPECT_EQ(got.csShortcutName, c.entries[i].name) << c.script;
            }
            EXPECT_EQ(got.csPath, c.entries[i].path) << c.script;
        }
    }
    // A DEFAULT name becomes the file name up to its first dot, so main.tar.gz gives "main". Any
    // other name is kept.
    EXPECT_EQ(ShortcutName("DEFAULT", "/opt/k/bin/main.tar.gz"), "main");
    EXPECT_EQ(ShortcutName("Main", "/opt/k/x.exe"), "Main");
}

TEST(SetupScript, MarkBelongsToTheEntryBeforeTheNextLink)
{
    struct Case {
        const char* script;
        int setupEntry;
        int runEntry;
    };
    // A <RUN> or <SETUP> mark goes to the number of the last <LNK tag before it. A value of 0
    // means no such mark was found.
    const Case cases[] = {
        {"<LNK1=NULL<P1=\"x.exe\"><RUN><LNK2=NULL<P2=\"y.txt\">", 0, 1},
        {"<LNK1=NULL<P1=\"x.exe\"><LNK2=NULL<P2=\"y.txt\"><RUN>", 0, 2},
        {"<LNK1=NULL<P1=\"x\"><lnk2=NULL<P2=\"y\"><SETUP>", 2, 0},          // "<LNK" in any case
        {"<LNK1=NULL<P1=\"a\"><SETUP><RUN><LNK2=NULL<P2=\"b\"><SETUP>", 2, 1},   // highest number wins
        {"<LNK1=NULL<P1=\"a\">", 0, 0},
    };
    for (const Case& c : cases) {
        ScriptContent content = ReadScript(c.script);
        EXPECT_EQ(content.nSetupEntry, c.setupEntry) << c.script;
        EXPECT_EQ(content.nRunEntry, c.runEntry) << c.script;
    }
}

TEST(SetupScript, DialogModeAndRegistrySection)
{
    // The dialog value ignores case but must match whole: "sup_small" sets small mode, while
    // "SUP_SMALLER" does not.
    EXPECT_TRUE(ReadScript("<INST_DIALOG=\"sup_small\">").bSmallMode);
    EXPECT_FALSE(ReadScript("<INST_DIALOG=\"SUP_SMALLER\">").bSmallMode);
    EXPECT_FALSE(ReadScript("no tag").bSmallMode);
    // The section is the text strictly between the two tags, line breaks included; without
    // </REGISTRY> no section is recorded.
    ScriptContent content = ReadScript("x<REGISTRY>\r\n<R1=\"HKCU\\A\"></R1>\r\n</REGISTRY>y");
    EXPECT_TRUE(content.bHasRegistrySection);
    EXPECT_EQ(content.csRegistrySection, "\r\n<R1=\"HKCU\\A\"></R1>\r\n");
    EXPECT_FALSE(ReadScript("<REGISTRY> no end").bHasRegistrySection);
}

TEST(SetupScript, PathsThatLeaveTheirFolderAreRefused)
{
    struct Case {
        const char* path;
        bool ok;
        const char* relative;
    };
    // Backslash paths come back with forward slashes. A path is refused, with a reason, when it
    // climbs out through "..", starts at a root or drive, holds an empty component, or is "." or
    // empty.
    const Case cases[] = {
        {"korvalo", true, "korvalo"},
        {"help\\index.html", true, "help/index.html"},
        {"..\\outside", false, ""},
        {"a\\..\\..\\b", false, ""},
        {"/etc/passwd", false, ""},
        {"\\etc\\passwd", false, ""},
        {"C:\\x", false, ""},
        {"a\\\\b", false, ""},
        {".", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        std::string relative;
        std::string why;
        EXPECT_EQ(RelativeInstallPath(c.path, relative, why), c.ok) << c.path;
        if (c.ok)
            EXPECT_EQ(relative, c.relative);
        else
            EXPECT_FALSE(why.empty());
    }
}

TEST(RegistrySection, KeysValuesAndDeleteMarks)
{
    // Key 1 has NAME and TYPE tags in either order; key 2 follows a delete mark; key 3 lacks its
    // closing tag.
    const std::string text =
        "<REGISTRY>\r\n"
        "<R1=\"HKCU\\Software\\A\"><VAL1=\"one\"><TYPE=\"REG_SZ\"><NAME=\"First\"></VAL1>"
        "<VAL2=\"2\"><NAME=\"\"><TYPE=\"REG_DWORD\"></VAL2></R1>\r\n"
        "<DEL<R2=\"HKLM\\Software\\B\"><R2=\"HKLM\\Software\\B\"></R2>\r\n"
        "<R3=\"HKCU\\Software\\C\"><VAL1=\"x\"><TYPE=\"REG_SZ\"><NAME=\"n\"></VAL1>\r\n"   // no </R3>
        "<R4=\"HKCU\\Never\"></R4>\r\n"
        "</REGISTRY>";
    auto keys = ReadRegistryKeys(text, false);
    ASSERT_EQ(keys.size(), 3U);   // key 3 has no block: no later key is read
    EXPECT_EQ(keys[0].csRoot, "HKCU");
    EXPECT_EQ(keys[0].csKeyPath, "Software\\A");
    EXPECT_FALSE(keys[0].bDeleteMark);
    ASSERT_EQ(keys[0].values.size(), 2U);
    EXPECT_EQ(keys[0].values[0].csData, "one");
    EXPECT_EQ(keys[0].values[0].csName, "First");
    EXPECT_EQ(keys[0].values[1].csType, "REG_DWORD");
    EXPECT_EQ(keys[0].values[1].csName, "");
    // The delete mark stands first, so it is found as the key tag; the block starts inside it.
    EXPECT_TRUE(keys[1].bDeleteMark);
    EXPECT_EQ(keys[1].csRoot, "HKLM");
    EXPECT_TRUE(keys[1].bHasBlock);
    EXPECT_FALSE(keys[2].bHasBlock);

    // Removing, a key with a delete mark needs no block.
    auto removing = ReadRegistryKeys("<R1=\"HKCU\\X\"><DEL<R1=\"HKCU\\X\"><R2=\"HKCU\\Y\"></R2>", true);
    ASSERT_EQ(removing.size(), 2U);
    EXPECT_TRUE(removing[0].bDeleteMark);
    // The root is split off, so "HKCU\\Y" keeps only "Y" as its path.
    EXPECT_EQ(removing[1].csKeyPath, "Y");
}

TEST(RegistrySection, ValueDataBecomesStoredBytes)
{
    struct Case {
        const char* type;
        const char* data;
        int storedType;
        std::vector<std::uint8_t> bytes;
    };
    // String types keep their text and gain one zero byte. Binary, none and link types read hex
    // digits with spaces ignored. Dword types read decimal into four bytes, low byte first unless
    // big-endian: 256 gives 00 01 00 00, and 5000000000 saturates to FF FF FF FF.
    const Case cases[] = {
        {"REG_SZ", "ab", kRegSz, Bytes({'a', 'b', 0})},
        {"REG_EXPAND_SZ", "", kRegExpandSz, Bytes({0})},
        {"REG_MULTI_SZ", "a b", kRegMultiSz, Bytes({'a', ' ', 'b', 0})},
        {"REG_BINARY", "0A 1b ff", kRegBinary, Bytes({0x0A, 0x1B, 0xFF})},
        {"REG_BINARY", "ABC", kRegBinary, Bytes({0xAB, 0xC0})},
        {"REG_NONE", "01", kRegNone, Bytes({0x01})},
        {"REG_LINK", "g1", kRegLink, Bytes({0x01})},
        {"REG_DWORD", "256", kRegDword, Bytes({0x00, 0x01, 0x00, 0x00})},
        {"REG_DWORD_LITTLE_ENDIAN", "256", kRegDword, Bytes({0x00, 0x01, 0x00, 0x00})},
        {"REG_DWORD_BIG_ENDIAN", "256", kRegDwordBigEndian, Bytes({0x00, 0x00, 0x01, 0x00})},
        {"REG_DWORD", "5000000000", kRegDword, Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
    };
    for (const Case& c : cases) {
        auto stored = ConvertValueData(c.type, c.data);
        // A null result means an unknown type name; the assertion ends the test before the result
        // is dereferenced.
        ASSERT_TRUE(stored) << c.type;
        EXPECT_EQ(stored->nType, c.storedType) << c.type;
        EXPECT_EQ(stored->bytes, c.bytes) << c.type << " " << c.data;
    }
    EXPECT_FALSE(ConvertValueData("reg_sz", "x"));   // type names have exact case
}

TEST(RegistrySection, UninstallEntryRuleAndRoots)
{
    // The rule acts only under this uninstall key and only for UninstallString and DisplayIcon,
    // both matched without regard to case. It joins their data to the install folder with a slash;
    // other data is returned unchanged.
    const std::string uninstallKey = "software\\microsoft\\windows\\currentversion\\uninstall\\Korvalo";
    EXPECT_EQ(ApplyUninstallEntryRule(uninstallKey, "UninstallString", "korvalo-setup", "/opt/K"), "/opt/K/korvalo-setup");
    EXPECT_EQ(ApplyUninstallEntryRule(uninstallKey, "displayicon", "korvalo", "/opt/K"), "/opt/K/korvalo");
    EXPECT_EQ(ApplyUninstallEntryRule(uninstallKey, "DisplayName", "Korvalo", "/opt/K"), "Korvalo");
    EXPECT_EQ(ApplyUninstallEntryRule("Software\\Korvalo", "UninstallString", "x", "/opt/K"), "x");

    // The current-user root keeps the bare path, and the local-machine root gains its full name as
    // a prefix. A lower-case root gives an empty string.
    EXPECT_EQ(StoreKeyPath("HKCU", "Software\\Korvalo"), "Software\\Korvalo");
    EXPECT_EQ(StoreKeyPath("HKLM", "Software\\X"), "HKEY_LOCAL_MACHINE\\Software\\X");
    EXPECT_EQ(StoreKeyPath("hkcu", "Software\\X"), "");   // root names have exact case
}

// Each prefix of a script and of a log is parsed from a buffer of exactly its size, so a
// read past the end shows under AddressSanitizer; every prefix gives a subset of the whole.
TEST(SetupScript, EveryCutOfTheTextIsReadWithinIt)
{
    // Two entries and one key, so no prefix may yield more than that.
    const std::string script =
        "<LNK1=PROG,N=\"Korvalo\"<P1=\"korvalo\"><RUN>\r\n<LNK2=NULL<P2=\"readme.txt\">\r\n"
        "<INST_DIALOG=\"SUP_SMALL\"><REGISTRY>\r\n<R1=\"HKCU\\Software\\A\"><VAL1=\"0A 1b\"><TYPE=\"REG_BINARY\">"
        "<NAME=\"n\"></VAL1></R1>\r\n<DEL<R1=\"HKCU\\Software\\A\">\r\n</REGISTRY>\r\n";
    for (std::size_t size = 0; size <= script.size(); ++size) {
        // Exactly size bytes with no terminator, so reading one byte beyond the cut leaves the
        // allocation.
        auto buffer = std::make_unique<char[]>(size);
        std::copy_n(script.data(), size, buffer.get());
        std::string_view cut(buffer.get(), size);
        ScriptContent content = ReadScript(cut);
        EXPECT_LE(content.entries.size(), 2U);
        for (bool removing : {false, true})
            EXPECT_LE(ReadRegistryKeys(cut, removing).size(), 1U);
        LogRecords records = ReadLogRecords(cut);
        EXPECT_TRUE(records.files.empty());   // every line of this text holds '<'
    }
}
