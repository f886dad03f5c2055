#pragma once
// The site manager's tree without widgets: three roots ("My Computer", "Quick Connect",
// "Shared Sites"), folders and sites below them, each item bound to its record, the
// records in creation order, and a map from full path to item so that a path is never
// inserted twice. Paths join the item texts from the root down with "\". The view draws
// it and forwards the user's commands; every change is saved to "SM.arch" by the caller
// (Save).

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/site_archive.h"

class CsmAddressTree {
public:
    using ItemId = int;
    static constexpr ItemId NO_ITEM = -1;

    // Item images.
    static constexpr int IMAGE_FOLDER = 0;
    static constexpr int IMAGE_OPEN_FOLDER = 1;
    static constexpr int IMAGE_SITE = 2;

    CsmAddressTree();

    // Inserts an item with the text below parent (NO_ITEM: at the root), first or last
    // among its siblings before they are sorted again; an existing path gives its item
    // and changes nothing. The new item's record gets the path and the text as its name.
    ItemId InsertItem(const std::string& text, int image, ItemId parent, bool first);
    // A new folder (the marker as its name) or a new site (port 21, "FTP") below parent;
    // an existing sibling of that name is returned unchanged. An empty name becomes
    // "New Folder" or "New Site"; at most 259 characters are taken.
    ItemId AddFolder(ItemId parent, const std::string& name);
    ItemId AddSite(ItemId parent, const std::string& name);

    // Renames an item that is not a root and rewrites the paths of the item and of
    // everything below it. False (nothing changed) for an empty text, a root, or a
    // sibling that has that name already.
    bool Rename(ItemId item, const std::string& text);
    // Removes an item that is not a root with everything below it.
    bool Delete(ItemId item);
    // A folder being expanded shows the open image, one being collapsed the closed one;
    // category folders keep their image.
    void SetExpanded(ItemId item, bool expanded);

    // Fills the tree from the file's records (folders and missing parents created on the
    // way, sites last among their siblings). Returns the records' read result.
    CSiteArchiveRead Load(const std::string& path, std::string* keptAs = nullptr);
    // The records from the fourth on, in creation order.
    std::vector<CSiteRecord> RecordsToSave() const;
    bool Save(const std::string& path) const { return SaveSiteArchive(path, RecordsToSave()); }

    // Reading the tree.
    const std::vector<ItemId>& Roots() const { return m_roots; }
    const std::vector<ItemId>& Children(ItemId item) const;
    ItemId Parent(ItemId item) const;
    const std::string& Text(ItemId item) const;
    int Image(ItemId item) const;
    bool IsRoot(ItemId item) const;
    bool IsSite(ItemId item) const { return Image(item) == IMAGE_SITE; }
    bool Exists(ItemId item) const;
    std::string FullPath(ItemId item) const;
    ItemId FindItem(const std::string& path) const;
    CSiteRecord* FindRecord(const std::string& path);
    CSiteRecord& Record(ItemId item) { return m_items[static_cast<std::size_t>(item)].record; }
    const CSiteRecord& Record(ItemId item) const { return m_items[static_cast<std::size_t>(item)].record; }

private:
    struct CItem {
        std::string csText;
        int nImage = IMAGE_FOLDER;
        ItemId parent = NO_ITEM;
        std::vector<ItemId> children;
        CSiteRecord record;
        bool bAlive = true;
    };
    ItemId NewItem(const std::string& text, int image, ItemId parent, bool first);
    void SortChildren(ItemId parent);
    int FolderImage(ItemId item, bool open) const;
    std::vector<ItemId>& SiblingsOf(ItemId parent) { return parent == NO_ITEM ? m_roots : m_items[static_cast<std::size_t>(parent)].children; }
    ItemId ChildNamed(ItemId parent, const std::string& text) const;
    ItemId MakeFolderPath(const std::string& path);

    std::vector<CItem> m_items;   // creation order; removed items stay as dead entries
    std::vector<ItemId> m_roots;
    std::map<std::string, ItemId> m_paths;
};

// The address the Navigator goes to for a site: the lower-case protocol, "://", the
// address, ":", the port, "/" and the remote path (its leading "/" and "\" removed when
// it is longer than one character). An address that already begins with a scheme keeps
// it: "%s:%i/%s".
std::string SiteConnectAddress(const CSiteRecord& site);

// "FTP", "FTPS" or "SFTP" for a stored protocol compared in upper case; empty for anything else.
std::string SiteProtocolChoice(const std::string& protocol);

// The port a site gets when the user picks protocol: its default port when the site has
// none or another file-server protocol's default (21 <-> 22), the port itself otherwise.
std::uint32_t SitePortForProtocol(const std::string& protocol, std::uint32_t port);
