/*
 * Keeps the site manager's folders and sites as a flat vector of items linked by parent and child
 * ids, with a map from each full backslash-joined path to its item. Every insertion goes through
 * InsertItem and NewItem, which build the path, register it, place the item among its siblings and
 * sort them again. Rename and Delete then rewrite or drop every map key and record path under the
 * changed item. Deleted items stay in the vector marked dead, so ids stay stable and Exists guards
 * each lookup. Free helpers build a site's connect address and pick its protocol and port.
 */
#include "app/site_tree.h"

#include "base/protocol_table.h"

#include <algorithm>
#include <cctype>

namespace {

// The constructor creates these first, so they get ids 0 to 2; IsRoot and RecordsToSave depend on
// that order.
constexpr const char* ROOT_NAMES[] = {"My Computer", "Quick Connect", "Shared Sites"};
// FolderImage compares the parent's full path with this text exactly, so only folders directly
// below it get category images.
constexpr const char* PREDEFINED_PATH = "Shared Sites\\Predefined Sites";
constexpr std::size_t MAX_NAME = 259;

// Each char goes through unsigned char before tolower, because a negative char value is outside
// the range tolower accepts.
std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The image of a category folder directly below Predefined Sites, -1 for other names.
int CategoryImage(const std::string& name)
{
    // A name's position in this table decides its image: the first entry gets 3, the number just
    // after IMAGE_SITE, and each later entry the next number.
    static const char* const categories[] = {
        "Anti-Virus",       "Archives",       "Ecological Sites",      "Games",
        "Government Sites", "Hardware Sites", "Online Literature/Books/Mags", "Music",
        "Computer Technologies", "Space Information", "Sports Sites",
    };
    const std::string lower = Lower(name);
    // The bound is the table's entry count; names are compared in lower case, so "games" finds
    // "Games".
    for (int i = 0; i < 11; ++i)
        if (lower == Lower(categories[i]))
            return 3 + i;
    return -1;
}

// True for the prefix itself or anything below it: path "A\B\C" begins with prefix "A\B", but
// "A\BC" does not, because the character after the prefix must be a backslash.
bool BeginsPath(const std::string& path, const std::string& prefix)
{
    return path == prefix || (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
                              path[prefix.size()] == '\\');
}

// The cut to MAX_NAME comes before the empty check, so only an empty name gets the fallback.
std::string CleanName(const std::string& name, const char* fallback)
{
    std::string taken = name.substr(0, MAX_NAME);
    return taken.empty() ? fallback : taken;
}

}  // namespace

CsmAddressTree::CsmAddressTree()
{
    // Roots are inserted with parent NO_ITEM, so they land in m_roots in table order and are never
    // sorted.
    for (const char* name : ROOT_NAMES) {
        const ItemId root = NewItem(name, IMAGE_FOLDER, NO_ITEM, false);
        m_items[static_cast<std::size_t>(root)].record.m_csName = name;
    }
}

// The id is the item's index in m_items, which never shrinks, so ids are not reused. The item is
// pushed before FullPath runs because FullPath walks up from the id, and the record reference is
// taken from back() after the push because push_back may move the vector. The map entry is written
// without a check; InsertItem does the duplicate check.
CsmAddressTree::ItemId CsmAddressTree::NewItem(const std::string& text, int image, ItemId parent, bool first)
{
    const ItemId id = static_cast<ItemId>(m_items.size());
    CItem item;
    item.csText = text;
    item.nImage = image;
    item.parent = parent;
    m_items.push_back(std::move(item));
    const std::string path = FullPath(id);
    CSiteRecord& record = m_items.back().record;
    record.m_csPath = path;
    record.m_csName = text;
    m_paths[path] = id;
    std::vector<ItemId>& siblings = SiblingsOf(parent);
    // After the stable sort, first only decides the order of siblings of the same kind whose
    // lower-case texts are equal, and the order among roots, which are not sorted.
    siblings.insert(first ? siblings.begin() : siblings.end(), id);
    if (parent != NO_ITEM)
        SortChildren(parent);
    return id;
}

// NO_ITEM for a dead or unknown parent. The path is built the same way FullPath would build it, so
// inserting an existing path again returns the first item, even with a different image.
CsmAddressTree::ItemId CsmAddressTree::InsertItem(const std::string& text, int image, ItemId parent, bool first)
{
    if (parent != NO_ITEM && !Exists(parent))
        return NO_ITEM;
    const std::string path = parent == NO_ITEM ? text : FullPath(parent) + "\\" + text;
    if (auto found = m_paths.find(path); found != m_paths.end())
        return found->second;
    return NewItem(text, image, parent, first);
}

// A sibling with exactly this text is returned whether it is a folder or a site. The image is
// chosen after insertion because FolderImage needs the parent link to recognise a category folder.
CsmAddressTree::ItemId CsmAddressTree::AddFolder(ItemId parent, const std::string& name)
{
    const std::string text = CleanName(name, "New Folder");
    if (ItemId existing = ChildNamed(parent, text); existing != NO_ITEM)
        return existing;
    const ItemId item = InsertItem(text, IMAGE_FOLDER, parent, true);
    if (item == NO_ITEM)
        return item;
    CItem& node = m_items[static_cast<std::size_t>(item)];
    node.record.m_csName = SITE_FOLDER_MARKER;
    node.record.m_csProtocol.clear();
    node.record.m_dwPort = 0;
    node.nImage = FolderImage(item, false);
    return item;
}

// Port 21 and "FTP" are set only on a new site; an existing sibling keeps its record.
CsmAddressTree::ItemId CsmAddressTree::AddSite(ItemId parent, const std::string& name)
{
    const std::string text = CleanName(name, "New Site");
    if (ItemId existing = ChildNamed(parent, text); existing != NO_ITEM)
        return existing;
    const ItemId item = InsertItem(text, IMAGE_SITE, parent, false);
    if (item == NO_ITEM)
        return item;
    CSiteRecord& record = m_items[static_cast<std::size_t>(item)].record;
    record.m_dwPort = 21;
    record.m_csProtocol = "FTP";
    return item;
}

// For a dead or unknown parent Children gives an empty list, so the result is NO_ITEM.
CsmAddressTree::ItemId CsmAddressTree::ChildNamed(ItemId parent, const std::string& text) const
{
    const std::vector<ItemId>& siblings = parent == NO_ITEM ? m_roots : Children(parent);
    for (ItemId child : siblings)
        if (m_items[static_cast<std::size_t>(child)].csText == text)
            return child;
    return NO_ITEM;
}

// Renaming to the current text succeeds without change. Map keys under the old path are written
// into a fresh map, since a std::map key cannot be changed in place. Example: renaming "A" below
// "Shared Sites" to "B" turns key "Shared Sites\A\x" into "Shared Sites\B\x".
bool CsmAddressTree::Rename(ItemId item, const std::string& text)
{
    if (!Exists(item) || IsRoot(item) || text.empty())
        return false;
    CItem& node = m_items[static_cast<std::size_t>(item)];
    if (node.csText == text)
        return true;
    if (ChildNamed(node.parent, text) != NO_ITEM)
        return false;
    const std::string oldPath = FullPath(item);
    // For a top-level item rfind gives npos, and npos + 1 wraps to 0, so the new path is the text
    // alone.
    const std::string newPath = oldPath.substr(0, oldPath.rfind('\\') + 1) + text;
    std::map<std::string, ItemId> paths;
    for (auto& [path, id] : m_paths)
        paths[BeginsPath(path, oldPath) ? newPath + path.substr(oldPath.size()) : path] = id;
    m_paths.swap(paths);
    // Dead items keep their old paths and are left untouched.
    for (CItem& other : m_items) {
        if (!other.bAlive || !BeginsPath(other.record.m_csPath, oldPath))
            continue;
        // Only the renamed item itself, when it is a site, takes the new text as its record name;
        // items below it only get their paths rewritten.
        if (other.record.m_csPath == oldPath && !other.record.IsFolder() && other.nImage == IMAGE_SITE)
            other.record.m_csName = text;
        other.record.m_csPath = newPath + other.record.m_csPath.substr(oldPath.size());
    }
    node.csText = text;
    // A folder renamed into or out of a category name below Predefined Sites gains or loses its
    // category image; an open folder stays open.
    if (node.nImage != IMAGE_SITE)
        node.nImage = FolderImage(item, node.nImage == IMAGE_OPEN_FOLDER);
    // The parent is sorted again because the text is the sort key; top-level items keep their
    // place.
    SortChildren(node.parent);
    return true;
}

// Map keys are erased while the item is still alive, because FullPath stops at a dead item. An
// explicit stack then marks the item and all its descendants dead and clears their child lists
// without recursion.
bool CsmAddressTree::Delete(ItemId item)
{
    if (!Exists(item) || IsRoot(item))
        return false;
    const std::string path = FullPath(item);
    for (auto it = m_paths.begin(); it != m_paths.end();)
        it = BeginsPath(it->first, path) ? m_paths.erase(it) : std::next(it);
    std::vector<ItemId> pending{item};
    while (!pending.empty()) {
        const ItemId id = pending.back();
        pending.pop_back();
        CItem& node = m_items[static_cast<std::size_t>(id)];
        node.bAlive = false;
        pending.insert(pending.end(), node.children.begin(), node.children.end());
        node.children.clear();
    }
    // Marking dead leaves the parent link intact, so it can still be read here.
    const ItemId parent = m_items[static_cast<std::size_t>(item)].parent;
    std::vector<ItemId>& siblings = SiblingsOf(parent);
    siblings.erase(std::remove(siblings.begin(), siblings.end(), item), siblings.end());
    // An emptied open parent goes back to the closed image; a category image is left as it is.
    if (parent != NO_ITEM && siblings.empty() && m_items[static_cast<std::size_t>(parent)].nImage == IMAGE_OPEN_FOLDER)
        m_items[static_cast<std::size_t>(parent)].nImage = IMAGE_FOLDER;
    return true;
}

// Sites and dead items are ignored; FolderImage keeps category folders on their category image
// either way.
void CsmAddressTree::SetExpanded(ItemId item, bool expanded)
{
    if (!Exists(item) || IsSite(item))
        return;
    m_items[static_cast<std::size_t>(item)].nImage = FolderImage(item, expanded);
}

// Example: "Games" directly below "Shared Sites\Predefined Sites" gives 6 (3 plus its index 3),
// open or closed; the same name one level deeper gets the plain folder image.
int CsmAddressTree::FolderImage(ItemId item, bool open) const
{
    const CItem& node = m_items[static_cast<std::size_t>(item)];
    if (node.parent != NO_ITEM && FullPath(node.parent) == PREDEFINED_PATH)
        if (const int category = CategoryImage(node.csText); category >= 0)
            return category;
    return open ? IMAGE_OPEN_FOLDER : IMAGE_FOLDER;
}

// Folders come before sites, then texts in lower-case order. Sites are told apart by image, so
// category folders sort as folders.
void CsmAddressTree::SortChildren(ItemId parent)
{
    std::vector<ItemId>& children = SiblingsOf(parent);
    if (parent == NO_ITEM)
        return;   // the roots keep their order
    std::stable_sort(children.begin(), children.end(), [this](ItemId a, ItemId b) {
        const bool siteA = IsSite(a), siteB = IsSite(b);
        if (siteA != siteB)
            return !siteA;
        return Lower(Text(a)) < Lower(Text(b));
    });
}

// Walks the path one component at a time, looks each prefix up in the map and creates the missing
// ones as marker folders. For example, "Shared Sites\A\B" reuses the root, then creates A and B
// below it. An existing component is reused even if it is a site. Returns the deepest item, or
// NO_ITEM when an insert fails.
CsmAddressTree::ItemId CsmAddressTree::MakeFolderPath(const std::string& path)
{
    ItemId parent = NO_ITEM;
    std::size_t start = 0;
    while (start <= path.size()) {
        // find gives npos after the last backslash; min turns that into the path's end, so the
        // last component is taken and the loop stops.
        const std::size_t end = std::min(path.find('\\', start), path.size());
        const std::string text = path.substr(start, end - start);
        const std::string sofar = path.substr(0, end);
        ItemId item = FindItem(sofar);
        if (item == NO_ITEM) {
            item = InsertItem(text, IMAGE_FOLDER, parent, true);
            if (item == NO_ITEM)
                return NO_ITEM;
            m_items[static_cast<std::size_t>(item)].record.m_csName = SITE_FOLDER_MARKER;
            m_items[static_cast<std::size_t>(item)].record.m_csProtocol.clear();
            m_items[static_cast<std::size_t>(item)].record.m_dwPort = 0;
            m_items[static_cast<std::size_t>(item)].nImage = FolderImage(item, false);
        }
        parent = item;
        if (end == path.size())
            break;
        start = end + 1;
    }
    return parent;
}

// A folder record creates its whole path. A site record creates its parent folders and is inserted
// under its stored name; a path without a backslash puts it at the top level beside the roots. A
// later record for the same item copies over an earlier one.
CSiteArchiveRead CsmAddressTree::Load(const std::string& path, std::string* keptAs)
{
    CSiteArchiveRead read = LoadSiteArchive(path, keptAs);
    for (const CSiteRecord& record : read.aRecords) {
        if (record.m_csPath.empty())
            continue;
        ItemId item = NO_ITEM;
        if (record.IsFolder()) {
            item = MakeFolderPath(record.m_csPath);
        } else {
            const std::size_t slash = record.m_csPath.rfind('\\');
            ItemId parent = NO_ITEM;
            if (slash != std::string::npos) {
                parent = MakeFolderPath(record.m_csPath.substr(0, slash));
                if (parent == NO_ITEM)
                    continue;
            }
            item = InsertItem(record.m_csName, IMAGE_SITE, parent, false);
        }
        // A folder record naming a root resolves to that root, and the root's fixed record is not
        // replaced.
        if (item == NO_ITEM || IsRoot(item))
            continue;
        CSiteRecord& target = m_items[static_cast<std::size_t>(item)].record;
        const std::string itemPath = target.m_csPath;
        target = record;
        // The item's place in the tree decides its path (a site's name may differ from
        // the last component of the stored path).
        target.m_csPath = itemPath;
    }
    return read;
}

// Starts after the root ids, so roots are never saved, and skips dead items. Because a parent must
// exist before a child is made, each folder comes before the items below it.
std::vector<CSiteRecord> CsmAddressTree::RecordsToSave() const
{
    std::vector<CSiteRecord> records;
    for (std::size_t i = std::size(ROOT_NAMES); i < m_items.size(); ++i)
        if (m_items[i].bAlive)
            records.push_back(m_items[i].record);
    return records;
}

// An unknown or dead id gets a static empty vector, so the returned reference stays valid.
const std::vector<CsmAddressTree::ItemId>& CsmAddressTree::Children(ItemId item) const
{
    static const std::vector<ItemId> none;
    return Exists(item) ? m_items[static_cast<std::size_t>(item)].children : none;
}

CsmAddressTree::ItemId CsmAddressTree::Parent(ItemId item) const
{
    return Exists(item) ? m_items[static_cast<std::size_t>(item)].parent : NO_ITEM;
}

const std::string& CsmAddressTree::Text(ItemId item) const
{
    static const std::string none;
    return Exists(item) ? m_items[static_cast<std::size_t>(item)].csText : none;
}

// -1 for an unknown or dead id, so IsSite is false for it.
int CsmAddressTree::Image(ItemId item) const { return Exists(item) ? m_items[static_cast<std::size_t>(item)].nImage : -1; }

bool CsmAddressTree::IsRoot(ItemId item) const
{
    // The roots are the first items made; sites stored at the top level sit beside them.
    return item >= 0 && static_cast<std::size_t>(item) < std::size(ROOT_NAMES);
}

bool CsmAddressTree::Exists(ItemId item) const
{
    return item >= 0 && static_cast<std::size_t>(item) < m_items.size() && m_items[static_cast<std::size_t>(item)].bAlive;
}

// Prepends each ancestor's text while walking up; the walk stops at NO_ITEM or a dead item, so a
// dead item gives an empty path.
std::string CsmAddressTree::FullPath(ItemId item) const
{
    std::string path;
    for (ItemId at = item; Exists(at); at = m_items[static_cast<std::size_t>(at)].parent)
        path = path.empty() ? m_items[static_cast<std::size_t>(at)].csText
                            : m_items[static_cast<std::size_t>(at)].csText + "\\" + path;
    return path;
}

CsmAddressTree::ItemId CsmAddressTree::FindItem(const std::string& path) const
{
    auto found = m_paths.find(path);
    return found == m_paths.end() ? NO_ITEM : found->second;
}

// The pointer points into m_items, so a later insertion that makes the vector grow leaves it
// dangling.
CSiteRecord* CsmAddressTree::FindRecord(const std::string& path)
{
    const ItemId item = FindItem(path);
    return item == NO_ITEM ? nullptr : &m_items[static_cast<std::size_t>(item)].record;
}

std::string SiteConnectAddress(const CSiteRecord& site)
{
    std::string remote = site.m_csRemotePath;
    if (remote.size() > 1 && (remote[0] == '/' || remote[0] == '\\'))
        remote.erase(0, remote.find_first_not_of("/\\"));
    const std::string port = std::to_string(site.m_dwPort);
    // An address written with its scheme keeps it, whether or not it is the protocol's.
    const std::size_t scheme = site.m_csAddress.find("://");
    const bool hasScheme = scheme != std::string::npos && scheme > 0 &&
                           std::all_of(site.m_csAddress.begin(), site.m_csAddress.begin() + static_cast<std::ptrdiff_t>(scheme),
                                       [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
    if (hasScheme)
        return site.m_csAddress + ":" + port + "/" + remote;
    return Lower(site.m_csProtocol) + "://" + site.m_csAddress + ":" + port + "/" + remote;
}

// Compared in upper case, so "sftp" gives "SFTP".
std::string SiteProtocolChoice(const std::string& protocol)
{
    const std::string upper = Upper(protocol);
    return upper == "FTP" || upper == "FTPS" || upper == "SFTP" ? upper : std::string();
}

// A protocol outside the three choices leaves the port unchanged. Otherwise a port of 0, or one
// equal to any of the three protocols' defaults, becomes the chosen protocol's default; any other
// port is kept.
std::uint32_t SitePortForProtocol(const std::string& protocol, std::uint32_t port)
{
    const CProtocolInfo* chosen = FindProtocol(SiteProtocolChoice(protocol));
    if (!chosen)
        return port;
    bool anotherDefault = port == 0;
    for (const char* name : {"FTP", "FTPS", "SFTP"})
        anotherDefault = anotherDefault || FindProtocol(name)->nDefaultPort == port;
    return anotherDefault ? chosen->nDefaultPort : port;
}
