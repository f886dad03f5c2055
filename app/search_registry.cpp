/*
 * Keeps search texts with their template records in a vector, in the order they were added. Add
 * does not check for duplicates, Find scans from the front, and RemoveAt ignores an index past the
 * end.
 */
#include "app/search_registry.h"

void CSearchRegistry::Add(std::string text, CTransferRecord templateRecord)
{
    m_entries.push_back({std::move(text), std::move(templateRecord)});
}

void CSearchRegistry::RemoveAt(std::size_t index)
{
    if (index < m_entries.size())
        m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(index));
}

int CSearchRegistry::Find(const std::string& text) const
{
    for (std::size_t i = 0; i < m_entries.size(); ++i)
        if (m_entries[i].csText == text)
            return static_cast<int>(i);
    return -1;
}
