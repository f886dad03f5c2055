/*
 * Defines the records' out-of-line destructors, the cut of a record's extension block and the
 * array's adding and removing of elements.
 */
#include "base/transfer_record.h"

#include <utility>

CTransferRecordBase::~CTransferRecordBase() = default;

CTransferRecord::~CTransferRecord() = default;

CTransferRecordArray::~CTransferRecordArray() = default;

// A shorter block is left as it is; a longer one keeps its first EX_BLOCK_LENGTH characters, so 60
// characters become 41.
void CutExBlock(CTransferRecord& record)
{
    if (record.csExBlock.size() > EX_BLOCK_LENGTH)
        record.csExBlock.resize(EX_BLOCK_LENGTH);
}

std::size_t CTransferRecordArray::Add(const CTransferRecord& record)
{
    m_records.push_back(record);
    return m_records.size() - 1;
}

std::size_t CTransferRecordArray::Add(CTransferRecord&& record)
{
    m_records.push_back(std::move(record));
    return m_records.size() - 1;
}

// An index at or past the end is ignored, so removing from an empty array does nothing.
void CTransferRecordArray::RemoveAt(std::size_t index)
{
    if (index < m_records.size())
        m_records.erase(m_records.begin() + static_cast<std::ptrdiff_t>(index));
}
