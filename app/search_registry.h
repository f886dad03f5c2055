#pragma once
// The searches of the peer network made in this run: each a text with its template record
// (size limits, exact phrase), in the order they were made.

#include <cstddef>
#include <string>
#include <vector>

#include "base/transfer_record.h"

class CSearchRegistry {
public:
    void Add(std::string text, CTransferRecord templateRecord);
    void RemoveAt(std::size_t index);
    // Index of the first entry with exactly this text, -1 when there is none.
    int Find(const std::string& text) const;
    std::size_t GetSize() const { return m_entries.size(); }
    const std::string& Text(std::size_t index) const { return m_entries[index].csText; }
    const CTransferRecord& Template(std::size_t index) const { return m_entries[index].templateRecord; }

private:
    struct Entry {
        std::string csText;
        CTransferRecord templateRecord;
    };
    std::vector<Entry> m_entries;
};
