/*
 * Gives each name one recursive timed mutex for the whole process: every NamedMutex built with the
 * same name shares that mutex through a shared pointer and passes lock, try_lock, try_lock_for and
 * unlock straight to it.
 */
#include "platform/named_mutex.h"

#include <map>
#include <shared_mutex>
#include <string>

namespace platform {

namespace {

std::shared_ptr<std::recursive_timed_mutex> MutexByName(std::string_view name)
{
    // Names stay registered for the life of the process; the set of names is small and fixed.
    static std::shared_mutex tableMutex;
    static std::map<std::string, std::shared_ptr<std::recursive_timed_mutex>, std::less<>> table;
    {
        std::shared_lock lock(tableMutex);
        if (auto it = table.find(name); it != table.end())
            return it->second;
    }
    // The name is searched again under the exclusive lock because another thread may have added it
    // between the two locks; std::less<> lets both finds take the string_view without building a
    // string.
    std::unique_lock lock(tableMutex);
    auto it = table.find(name);
    if (it == table.end())
        it = table.emplace(std::string(name), std::make_shared<std::recursive_timed_mutex>()).first;
    return it->second;
}

}  // namespace

NamedMutex::NamedMutex(std::string_view name) : m_mutex(MutexByName(name)) {}

void NamedMutex::lock() { m_mutex->lock(); }
bool NamedMutex::try_lock() { return m_mutex->try_lock(); }
bool NamedMutex::try_lock_for(std::chrono::milliseconds limit) { return m_mutex->try_lock_for(limit); }
void NamedMutex::unlock() { m_mutex->unlock(); }

}  // namespace platform
