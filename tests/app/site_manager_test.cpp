/*
 * Checks the site manager's address tree and its archive format. CsmAddressTree holds three fixed
 * roots and the folders and sites below them. RecordsToSave flattens that tree into CSiteRecord
 * values; WriteSiteArchive turns them into bytes and ReadSiteArchive turns bytes back into
 * records. The tests build expected bytes by hand with Header and Str, load damaged files through
 * CsmAddressTree::Load, and check the file mode after Save. They also cover renaming, deleting,
 * duplicate names, connect addresses and default ports.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/site_archive.h"
#include "app/site_tree.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using testsupport::ReadWholeFile;
using testsupport::TempFolder;
using testsupport::WriteWholeFile;
using Id = CsmAddressTree::ItemId;

namespace {

// Item id of the third root. The first test shows that ids 0, 1 and 2 are the three roots a new
// tree starts with, and the folders and sites in these tests go under this one.
constexpr Id SHARED_SITES = 2;

// Builds the header the writer is expected to emit: six fixed bytes, the 14-character class name,
// then count as four bytes with the lowest byte first. Header(0) is therefore 6 + 14 + 4 = 24
// bytes, which the first test checks.
std::string Header(std::uint32_t count)
{
    std::string out("\xFF\xFF\x01\x00\x0E\x00", 6);
    out += "CsmAddressTree";
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((count >> (8 * i)) & 0xFF);
    return out;
}

// Encodes text with a single length byte, the short form the archive uses below 255 characters.
// Longer text would wrap the length, so callers pass only short strings.
std::string Str(const std::string& text) { return std::string(1, static_cast<char>(text.size())) + text; }

// Lists the path of each record that RecordsToSave returns, in that order, so a test can compare
// the tree's flattened shape as one vector.
std::vector<std::string> Paths(const CsmAddressTree& tree)
{
    std::vector<std::string> paths;
    for (const CSiteRecord& record : tree.RecordsToSave())
        paths.push_back(record.m_csPath);
    return paths;
}

}  // namespace

TEST(SiteArchive, AnEmptyTreeIsTheHeaderAndAFolderAndSiteAreTheirExactBytes)
{
    // A new tree already has its three roots, yet writing it yields only the header with a zero
    // count, so the roots are not saved as records.
    CsmAddressTree tree;
    EXPECT_EQ(tree.Text(0), "My Computer");
    EXPECT_EQ(tree.Text(1), "Quick Connect");
    EXPECT_EQ(tree.Text(SHARED_SITES), "Shared Sites");
    EXPECT_EQ(WriteSiteArchive(tree.RecordsToSave()), Header(0));
    EXPECT_EQ(Header(0).size(), 24u);

    const Id folder = tree.AddFolder(SHARED_SITES, "A");
    const Id site = tree.AddSite(folder, "S");
    EXPECT_EQ(tree.Image(folder), CsmAddressTree::IMAGE_FOLDER);
    EXPECT_EQ(tree.Image(site), CsmAddressTree::IMAGE_SITE);
    const std::string zeroPort("\0\0\0\0", 4);
    const std::string port21("\x15\0\0\0", 4);
    // Each record is its path, five empty strings, a name slot, one more empty string, the port as
    // four bytes lowest first, and the protocol. The folder comes first, with "\r\n.\r\n" in the
    // name slot, port 0 and no protocol. The site has its own name, port 21 and "FTP".
    const std::string expected = Header(2) +
        Str("Shared Sites\\A") + Str("") + Str("") + Str("") + Str("") + Str("") + Str("\r\n.\r\n") + Str("") + zeroPort + Str("") +
        Str("Shared Sites\\A\\S") + Str("") + Str("") + Str("") + Str("") + Str("") + Str("S") + Str("") + port21 + Str("FTP");
    EXPECT_EQ(WriteSiteArchive(tree.RecordsToSave()), expected);
}

TEST(SiteArchive, StringLengthsAtEveryBoundaryAndUtf16RoundTrip)
{
    // The lengths sit on each side of both switches of the length prefix, and 70000 needs the
    // four-byte form.
    for (std::size_t length : {0u, 254u, 255u, 65533u, 65534u, 65535u, 70000u}) {
        SCOPED_TRACE(length);
        CSiteRecord record;
        record.m_csPath = "Shared Sites\\x";
        record.m_csNotes = std::string(length, 'n');
        const std::string bytes = WriteSiteArchive({record});
        CSiteRecord empty = record;
        empty.m_csNotes.clear();
        // One length byte below 255, then 0xFF and 2 bytes below 0xFFFE, then 0xFF 0xFFFF and 4 bytes.
        const std::size_t prefix = length < 255 ? 1 : length < 0xFFFE ? 3 : 7;
        // A record with empty notes spends one length byte on them; the size is that record's size
        // with the byte swapped for prefix plus notes. For length 255, one byte goes and 3 + 255
        // come in.
        EXPECT_EQ(bytes.size(), WriteSiteArchive({empty}).size() - 1 + prefix + length);
        const CSiteArchiveRead read = ReadSiteArchive(bytes);
        ASSERT_FALSE(read.bDamaged) << read.csProblem;
        ASSERT_EQ(read.aRecords.size(), 1u);
        // Reading back must give an equal record at every length, so the writer and the reader
        // agree on each prefix form.
        EXPECT_EQ(read.aRecords[0], record);
    }

    // A record whose path is a UTF-16 string: 0xFF 0xFFFE, then the length in characters.
    std::string wide = Header(1) + std::string("\xFF\xFE\xFF\x03", 4) + std::string("S\0\xE9\0\x3C\xD8", 6);
    // The last two of the six bytes are cut so that the third UTF-16 unit can be 's', which gives
    // the three units the prefix announces.
    wide.resize(wide.size() - 2);
    wide += std::string("s\0", 2);   // "S", "é", "s"
    // After the path come seven short-form strings, the sixth being the name, matching the record
    // layout of the first test, then port 21 and the protocol.
    for (int i = 0; i < 7; ++i)
        wide += Str(i == 5 ? "name" : "");
    wide += std::string("\x15\0\0\0", 4) + Str("FTP");
    const CSiteArchiveRead read = ReadSiteArchive(wide);
    ASSERT_FALSE(read.bDamaged) << read.csProblem;
    ASSERT_EQ(read.aRecords.size(), 1u);
    // The reader converts the UTF-16 path to UTF-8, where é takes the two bytes shown.
    EXPECT_EQ(read.aRecords[0].m_csPath, "S\xC3\xA9s");
    EXPECT_EQ(read.aRecords[0].m_csName, "name");
}

TEST(SiteArchive, DamagedFilesKeepWhatWasReadWholeAndAreKeptAside)
{
    CSiteRecord first;
    first.m_csPath = "Shared Sites\\one";
    first.m_csName = "one";
    CSiteRecord second = first;
    second.m_csPath = "Shared Sites\\two";
    second.m_csName = "two";
    const std::string good = WriteSiteArchive({first, second});

    // A long-form length prefix that announces far more bytes than the five that follow, so the
    // first string cannot be read whole.
    std::string hugeLength = Header(1) + std::string("\xFF\xFF\xFF\xFF\xFF\xFF\x7F", 7) + "short";
    std::string millionAnnounced = good;
    // Bytes 20 to 22 are the low bytes of the record count, right after the 6 fixed bytes and the
    // 14-character name. They now announce a million records while only two follow.
    millionAnnounced[20] = '\x40';
    millionAnnounced[21] = '\x42';
    millionAnnounced[22] = '\x0F';
    // Each case gives damaged bytes and how many records must survive. A wrong name keeps none,
    // cutting 3 bytes loses only the second record, and an overstated count keeps the two that are
    // really there.
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t records;
    } cases[] = {
        {"wrong class name", std::string(good).replace(6, 14, "CsmAddressTreX"), 0},
        {"truncated second record", good.substr(0, good.size() - 3), 1},
        {"a length past the end", hugeLength, 0},
        {"a million records announced", millionAnnounced, 2},
        {"only a header start", good.substr(0, 5), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        const std::string path = folder / SITE_ARCHIVE_FILE;
        WriteWholeFile(path, c.bytes);
        std::string keptAs;
        CsmAddressTree tree;
        // Load reports the damage, keeps the records it read whole, and writes the original bytes
        // to a separate file whose path it stores in keptAs.
        const CSiteArchiveRead read = tree.Load(path, &keptAs);
        EXPECT_TRUE(read.bDamaged);
        EXPECT_FALSE(read.csProblem.empty());
        EXPECT_EQ(read.aRecords.size(), c.records);
        EXPECT_EQ(tree.RecordsToSave().size(), c.records);
        ASSERT_FALSE(keptAs.empty());
        EXPECT_EQ(ReadWholeFile(keptAs), c.bytes);
        // Damage never costs the three roots, and saving afterwards replaces the damaged file with
        // one the reader accepts.
        EXPECT_EQ(tree.Roots().size(), 3u);
        ASSERT_TRUE(tree.Save(path));
        EXPECT_FALSE(ReadSiteArchive(ReadWholeFile(path)).bDamaged);
    }
}

TEST(SiteArchive, SavedFilesAreTheOwnersOnlyAndReadBackIdentically)
{
    TempFolder folder;
    const std::string path = folder / SITE_ARCHIVE_FILE;
    CsmAddressTree tree;
    EXPECT_TRUE(tree.Load(path).aRecords.empty());   // missing: the roots only
    const Id games = tree.AddFolder(tree.AddFolder(SHARED_SITES, "Predefined Sites"), "games");
    EXPECT_EQ(tree.Image(games), 6);   // a category by its name, in any case
    const Id site = tree.AddSite(games, "Mirror");
    // Record returns a reference into the tree, so these edits reach what Save writes.
    tree.Record(site).m_csPassword = "secret";
    tree.Record(site).m_csProtocol = "ftps";
    tree.Record(site).m_dwPort = 990;
    ASSERT_TRUE(tree.Save(path));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Only the owner may read or write the saved file, and no .tmp file is left beside it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(path + ".tmp"));

    CsmAddressTree again;
    again.Load(path);
    // Loading the saved file reproduces the records exactly, and writing them again reproduces the
    // file byte for byte.
    EXPECT_EQ(again.RecordsToSave(), tree.RecordsToSave());
    EXPECT_EQ(WriteSiteArchive(again.RecordsToSave()), ReadWholeFile(path));
    const Id loaded = again.FindItem("Shared Sites\\Predefined Sites\\games\\Mirror");
    ASSERT_NE(loaded, CsmAddressTree::NO_ITEM);
    // The stored lower-case protocol maps to its choice in capitals.
    EXPECT_EQ(SiteProtocolChoice(again.Record(loaded).m_csProtocol), "FTPS");
    EXPECT_EQ(again.Image(again.FindItem("Shared Sites\\Predefined Sites\\games")), 6);
}

TEST(SiteTree, RenameAndDeleteTouchThePathAndWhatIsBelowItButNotASiblingWithTheSamePrefix)
{
    CsmAddressTree tree;
    const Id a = tree.AddFolder(SHARED_SITES, "A");
    tree.AddSite(tree.AddFolder(a, "inner"), "deep");
    tree.AddSite(a, "S");
    const Id ab = tree.AddFolder(SHARED_SITES, "AB");
    tree.AddSite(ab, "T");

    // Renaming A rewrites the paths of A and of everything below it. AB shares only the prefix A
    // and keeps its paths. The saved order still lists B's records ahead of AB's.
    ASSERT_TRUE(tree.Rename(a, "B"));
    EXPECT_EQ(Paths(tree), (std::vector<std::string>{"Shared Sites\\B", "Shared Sites\\B\\inner",
                                                     "Shared Sites\\B\\inner\\deep", "Shared Sites\\B\\S",
                                                     "Shared Sites\\AB", "Shared Sites\\AB\\T"}));
    EXPECT_NE(tree.FindItem("Shared Sites\\B\\inner\\deep"), CsmAddressTree::NO_ITEM);
    EXPECT_EQ(tree.FindItem("Shared Sites\\A\\S"), CsmAddressTree::NO_ITEM);
    // An empty name is refused, and so is renaming a root.
    EXPECT_FALSE(tree.Rename(a, ""));
    EXPECT_FALSE(tree.Rename(SHARED_SITES, "Other"));
    // Children stay sorted: folders first, then by text without case.
    EXPECT_EQ(tree.Text(tree.Children(SHARED_SITES)[0]), "AB");

    const Id site = tree.FindItem("Shared Sites\\B\\S");
    // Renaming a site updates both the name in its record and the last part of its path.
    ASSERT_TRUE(tree.Rename(site, "Renamed"));
    EXPECT_EQ(tree.Record(site).m_csName, "Renamed");
    EXPECT_EQ(tree.Record(site).m_csPath, "Shared Sites\\B\\Renamed");

    // Deleting a folder removes its record and all records below it, again leaving the AB sibling
    // alone. A root cannot be deleted.
    ASSERT_TRUE(tree.Delete(a));
    EXPECT_EQ(Paths(tree), (std::vector<std::string>{"Shared Sites\\AB", "Shared Sites\\AB\\T"}));
    EXPECT_FALSE(tree.Delete(SHARED_SITES));
}

TEST(SiteTree, AnExistingNameIsSelectedInsteadOfAddedAgain)
{
    CsmAddressTree tree;
    const Id site = tree.AddSite(SHARED_SITES, "Home");
    tree.Record(site).m_csAddress = "host";
    const auto before = tree.RecordsToSave();
    // A second site with the same name under the same parent returns the existing id and leaves
    // every record unchanged.
    EXPECT_EQ(tree.AddSite(SHARED_SITES, "Home"), site);
    EXPECT_EQ(tree.RecordsToSave(), before);
    // An empty name falls back to a default text, which differs for folders and sites.
    EXPECT_EQ(tree.Text(tree.AddFolder(SHARED_SITES, "")), "New Folder");
    EXPECT_EQ(tree.Text(tree.AddSite(SHARED_SITES, "")), "New Site");
}

TEST(SiteTree, ConnectAddresses)
{
    struct Case {
        const char* protocol;
        const char* address;
        std::uint32_t port;
        const char* remote;
        const char* expected;
    } cases[] = {
        {"FTP", "host", 21, "/pub", "ftp://host:21/pub"},
        {"FTP", "FTP://host", 21, "/pub", "FTP://host:21/pub"},
        {"FTPS", "host", 990, "", "ftps://host:990/"},
        {"FTP", "host", 21, "//pub/x", "ftp://host:21/pub/x"},
        {"FTP", "host", 21, "\\/pub", "ftp://host:21/pub"},
        {"FTP", "host", 21, "/", "ftp://host:21//"},
        // An address with another scheme connects to what it says.
        {"FTP", "ftps://host", 21, "in", "ftps://host:21/in"},
    };
    for (const Case& c : cases) {
        CSiteRecord site;
        site.m_csProtocol = c.protocol;
        site.m_csAddress = c.address;
        site.m_dwPort = c.port;
        site.m_csRemotePath = c.remote;
        // The cases show the rules. The lower-case protocol becomes the scheme unless the address
        // carries one, which is kept as written. The port is always written out. An empty remote
        // path becomes "/". A doubled slash or a backslash before the path is dropped.
        EXPECT_EQ(SiteConnectAddress(site), c.expected) << c.address << " " << c.remote;
    }
    EXPECT_EQ(SiteProtocolChoice("ftps"), "FTPS");
    EXPECT_EQ(SiteProtocolChoice("sftp"), "SFTP");
    // A protocol that is not among the choices maps to an empty choice.
    EXPECT_EQ(SiteProtocolChoice("http"), "");
}

TEST(SiteTree, PickingAProtocolBringsItsDefaultPortUnlessTheSiteHasItsOwn)
{
    struct Case {
        const char* protocol;
        std::uint32_t port;
        std::uint32_t expected;
    } cases[] = {
        {"SFTP", 21, 22}, {"SFTP", 0, 22}, {"FTP", 22, 21}, {"FTPS", 21, 21},
        {"SFTP", 2222, 2222}, {"FTP", 990, 990}, {"HTTP", 21, 21},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SitePortForProtocol(c.protocol, c.port), c.expected) << c.protocol << " " << c.port;
}
