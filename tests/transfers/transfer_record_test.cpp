/*
 * Checks what a new CTransferRecord holds and that copy construction and assignment both carry the
 * stored fields and the m_-prefixed working fields. It also checks that a record and a
 * CTransferRecordArray can each be owned through a platform::MessagePayload pointer and cast back.
 * Finally it checks how CTransferRecordArray numbers added records, hands out references, shifts
 * later records down on removal, ignores an index past the end, and empties.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>

#include "transfers/record_fixtures.h"
#include "base/transfer_record.h"

using transfertest::EveryFieldSet;
using transfertest::ExpectSameStoredFields;

// The -1 values sit on the parent folder, find-list index, speed and socket key, and the zeros on
// flags, counters, group index, thread id and pane handle; a change to either default must be
// matched here.
TEST(TransferRecord, NewRecordHasTheDocumentedDefaults)
{
    const CTransferRecord r;
    EXPECT_EQ(r.nFolderAction, 1);
    EXPECT_EQ(r.dwParentFolder, -1);
    EXPECT_EQ(r.dwFindListIndex, -1);
    EXPECT_EQ(r.m_dwSpeed, -1);
    EXPECT_EQ(r.m_nSocketKey, -1);
    EXPECT_EQ(r.bSsl, 0);
    EXPECT_EQ(r.bDownloadToTemp, 0);
    EXPECT_EQ(r.dwDownloaded, 0u);
    EXPECT_EQ(r.qwFileSize, 0u);
    EXPECT_EQ(r.nTransfersState, 0u);
    EXPECT_EQ(r.dwTryConnecting, 0);
    EXPECT_EQ(r.dwCurrentGroupIndex, 0);
    EXPECT_EQ(r.m_dwWorkerThreadId, 0u);
    EXPECT_EQ(r.m_hwndLocalPane, 0u);
    EXPECT_TRUE(r.csFileName.empty());
    EXPECT_TRUE(r.FtpAttributes.empty());
}

TEST(TransferRecord, CopyCarriesBothLayersAndTheWorkingFields)
{
    // original gets its working fields set on top of EveryFieldSet, and csFileName is changed only
    // after both copies exist, so neither copy can pass if it still depends on original.
    CTransferRecord original = EveryFieldSet();
    original.m_csOwner = "anna";
    original.m_csGroup = "users";
    original.m_csLinkTarget = "../target";
    original.m_csStatusText = "Running";
    original.m_dwSpeed = 4096;
    original.m_nSocketKey = 12;
    original.m_hwndRemotePane = 77;

    const CTransferRecord copy(original);
    CTransferRecord assigned;
    assigned = original;
    original.csFileName = "changed afterwards";

    // One loop runs the same checks on the copy-constructed and the assigned record, so both paths
    // must carry identical fields.
    for (const CTransferRecord* r : std::initializer_list<const CTransferRecord*>{&copy, &assigned}) {
        ExpectSameStoredFields(EveryFieldSet(), *r);
        EXPECT_EQ(r->m_csOwner, "anna");
        EXPECT_EQ(r->m_csGroup, "users");
        EXPECT_EQ(r->m_csLinkTarget, "../target");
        EXPECT_EQ(r->m_csStatusText, "Running");
        EXPECT_EQ(r->m_dwSpeed, 4096);
        EXPECT_EQ(r->m_nSocketKey, 12);
        EXPECT_EQ(r->m_hwndRemotePane, 77u);
    }
}

TEST(TransferRecord, TravelsAsAMessagePayload)
{
    // The record is built from EveryFieldSet and read back through the base pointer, so the cast
    // must find the derived type and keep its data.
    std::unique_ptr<platform::MessagePayload> payload = std::make_unique<CTransferRecord>(EveryFieldSet());
    auto* record = dynamic_cast<CTransferRecord*>(payload.get());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->csFileName, EveryFieldSet().csFileName);

    payload = std::make_unique<CTransferRecordArray>();
    EXPECT_NE(dynamic_cast<CTransferRecordArray*>(payload.get()), nullptr);
}

TEST(TransferRecordArray, AddCopiesInAndRemoveAtShiftsDown)
{
    CTransferRecordArray array;
    CTransferRecord r;
    std::size_t expectedIndex = 0;
    for (const char* name : {"a", "b", "c", "d"}) {
        r.csFileName = name;
        // Add returns the new record's index, so the four names get 0, 1, 2 and 3 in turn.
        EXPECT_EQ(array.Add(r), expectedIndex++);
    }
    // r is reused for every Add and then changed, so "d" surviving at index 3 shows Add stored its
    // own copy.
    r.csFileName = "changed after adding";
    EXPECT_EQ(array[3].csFileName, "d");

    array[1].nTransfersState = 4;   // a reference into the array
    EXPECT_EQ(array[1].nTransfersState, 4u);

    // Removing index 1 drops "b" and moves "c" and "d" down to 1 and 2, which the range-for reads
    // back as "acd".
    array.RemoveAt(1);
    ASSERT_EQ(array.GetSize(), 3u);
    std::string names;
    for (const CTransferRecord& each : array)
        names += each.csFileName;
    EXPECT_EQ(names, "acd");

    // After "acd", index 2 is "d"; removing it leaves "a" and "c", so the out-of-range call after
    // it must leave the size at 2.
    array.RemoveAt(2);
    array.RemoveAt(5);   // past the end: nothing happens
    ASSERT_EQ(array.GetSize(), 2u);
    EXPECT_EQ(array[1].csFileName, "c");

    array.RemoveAll();
    EXPECT_EQ(array.GetSize(), 0u);
    EXPECT_TRUE(array.IsEmpty());
}
