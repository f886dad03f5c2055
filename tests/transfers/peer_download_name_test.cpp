// The local name a peer download writes, beside the other downloads of its folder and
// the files already there.

#include <gtest/gtest.h>

#include "base/local_name.h"
#include "support/temp_folder.h"
#include "transfers/peer_download_name.h"

namespace {

// Three distinct extension blocks: SHA_A is held by the folder's song.mp3 download, SHA_C by its
// song (2).mp3 download, and SHA_B by no download in the folder, so a new song.mp3 with SHA_B has
// to skip both names already taken.
const std::string SHA_A = "urn:sha1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string SHA_B = "urn:sha1:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
const std::string SHA_C = "urn:sha1:CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC";

// Gives the record the same folder as both destination and final place; the queries below pass an
// empty folder here and hand the folder to ChoosePeerDownloadName separately.
CTransferRecord Record(const std::string& protocol, const std::string& name, std::uint64_t size, const std::string& block,
                       const std::string& folder)
{
    CTransferRecord record;
    record.csProtocol = protocol;
    record.csFileName = name;
    record.qwFileSize = size;
    record.csExBlock = block;
    record.csDownloadTo = folder;
    record.csRealDownloadTo = folder;
    return record;
}

}  // namespace

TEST(PeerDownloadName, AnotherFilesDownloadKeepsItsNameAndAFileThereIsTold)
{
    testsupport::TempFolder temp;
    const std::string folder = temp.Path() + "/";
    // A file on disk with no transfer row behind it; choosing its name reports bFileExists and
    // keeps the name rather than numbering it.
    testsupport::WriteWholeFile(folder + "disk.bin", "x");
    CTransferRecordArray transfers;
    transfers.Add(Record("GNUTELLA", "song.mp3", 5000, SHA_A, folder));
    // Holds number 2 for song.mp3, so a third song.mp3 of another SHA-1 gets number 3, the first
    // one free.
    transfers.Add(Record("GNUTELLA", "song (2).mp3", 5000, SHA_C, folder));
    // Same name as a query below but in another folder, so it does not count against a download
    // into this folder.
    transfers.Add(Record("GNUTELLA", "other.mp3", 5000, SHA_B, "/elsewhere/"));
    // A download with an empty extension block under another protocol; a peer download of that
    // name still gets a number, because nothing ties the two together.
    transfers.Add(Record("FTP", "notes.txt", 10, "", folder));
    // An extension block that is only the prefix counts as no SHA-1, so the file size decides:
    // size 10 continues this download, and size 11 is numbered.
    transfers.Add(Record("GNUTELLA", "a.txt", 10, "urn:sha1:", folder));
    transfers.Add(Record("GNUTELLA", "README", 10, SHA_A, folder));
    // 251 characters plus ".dat" make 255; adding " (2)" must shorten the stem so that the result
    // is exactly LOCAL_NAME_LIMIT long and still ends in " (2).dat".
    const std::string longName = std::string(251, 'n') + ".dat";
    transfers.Add(Record("GNUTELLA", longName, 1, SHA_A, folder));

    // same means the query is taken as the same download going on; exists means a file of the
    // chosen name is already in the folder.
    struct Case {
        const char* what;
        std::string name;
        std::uint64_t size;
        std::string block;
        std::string expected;
        bool same;
        bool exists;
    } cases[] = {
        {"the same download goes on", "song.mp3", 5000, SHA_A, "song.mp3", true, false},
        {"another SHA-1 gets the first free number", "song.mp3", 5000, SHA_B, "song (3).mp3", false, false},
        {"a download elsewhere is no conflict", "other.mp3", 5000, SHA_A, "other.mp3", false, false},
        {"an FTP download of that name", "notes.txt", 10, SHA_A, "notes (2).txt", false, false},
        {"no SHA-1, same size", "a.txt", 10, "urn:sha1:", "a.txt", true, false},
        {"no SHA-1, another size", "a.txt", 11, "urn:sha1:", "a (2).txt", false, false},
        {"no extension", "README", 10, SHA_B, "README (2)", false, false},
        {"a file there", "disk.bin", 1, SHA_A, "disk.bin", false, true},
        {"a hostile name is made safe first", "../disk.bin", 1, SHA_A, "_disk.bin", false, false},
    };
    // Each query is checked on its own against the same list of transfers, and the case text
    // labels any failure.
    for (const Case& c : cases) {
        const CPeerDownloadTarget target =
            ChoosePeerDownloadName(Record("GNUTELLA", c.name, c.size, c.block, ""), folder, transfers);
        EXPECT_EQ(target.csName, c.expected) << c.what;
        EXPECT_EQ(target.bSameDownload, c.same) << c.what;
        EXPECT_EQ(target.bFileExists, c.exists) << c.what;
    }
    // SHA_B differs from the stored long-named download's SHA_A, so a number is forced and the
    // name has to be cut.
    const CPeerDownloadTarget numbered = ChoosePeerDownloadName(Record("GNUTELLA", longName, 1, SHA_B, ""), folder, transfers);
    EXPECT_EQ(numbered.csName.size(), LOCAL_NAME_LIMIT);
    EXPECT_EQ(numbered.csName.substr(numbered.csName.size() - 8), " (2).dat");
}
