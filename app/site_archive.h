#pragma once
// "SM.arch": the site manager's file. One serialised tree object: the class header
// (0xFFFF, schema 1, the name "CsmAddressTree"), the number N of records, then N records
// of nine strings and a port. All integers little-endian.
//
// A string is its length and its bytes: one length byte below 255; otherwise 0xFF and a
// 2-byte length below 0xFFFE; otherwise 0xFF, 0xFFFF and a 4-byte length. On reading,
// 0xFF 0xFFFE announces a UTF-16 string whose length (in the same form) counts 2-byte
// characters; it is turned into UTF-8.

#include <cstdint>
#include <string>
#include <vector>

// A folder's m_csName.
inline constexpr const char* SITE_FOLDER_MARKER = "\r\n.\r\n";
inline constexpr const char* SITE_ARCHIVE_FILE = "SM.arch";

struct CSiteRecord {
    std::string m_csPath;        // the tree path, components joined by "\"
    std::string m_csNotes;
    std::string m_csLocalPath;
    std::string m_csRemotePath;
    std::string m_csPassword;    // as typed
    std::string m_csUser;
    std::string m_csProtocol = "FTP";
    std::uint32_t m_dwPort = 21;
    std::string m_csAddress;
    std::string m_csName;        // a site's name, or SITE_FOLDER_MARKER for a folder

    bool IsFolder() const { return m_csName == SITE_FOLDER_MARKER; }
    bool operator==(const CSiteRecord&) const = default;
};

// The bytes of a file holding the records in their order.
std::string WriteSiteArchive(const std::vector<CSiteRecord>& records);

struct CSiteArchiveRead {
    std::vector<CSiteRecord> aRecords;   // every record read whole
    bool bDamaged = false;               // the header was wrong or the data ended early
    std::string csProblem;               // what was wrong, for the log
};
// Reads the bytes of a file; never reads past their end and takes the announced count
// as a bound only.
CSiteArchiveRead ReadSiteArchive(const std::string& bytes);

// Reads the file. A missing or empty file gives no records. A damaged file gives the
// records read whole, and a copy of it is kept beside it ("SM.arch.damaged", numbered
// when that exists), whose name is returned in keptAs.
CSiteArchiveRead LoadSiteArchive(const std::string& path, std::string* keptAs = nullptr);

// Writes the file whole through a temporary file and a rename, readable by the user
// only (it holds passwords). False, with the old content kept, when it cannot be written.
bool SaveSiteArchive(const std::string& path, const std::vector<CSiteRecord>& records);
