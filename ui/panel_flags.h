#pragma once
// The panel kinds and their pending flags: 2 while a window of the kind is about to be
// opened, 0 once a view has taken it, 1 after its window closed. A new view takes the
// first kind, in the order below, whose flag is 2.

#include <QString>

#include <array>

enum class EPanelKind { ConnectedNodes, FindResult, Navigator, Transfers, SiteManager, BottomTabs };
inline constexpr int PANEL_KIND_COUNT = 6;

class CPanelFlags {
public:
    static constexpr int PENDING = 2;
    static constexpr int TAKEN = 0;
    static constexpr int CLOSED = 1;

    static QString Title(EPanelKind kind);
    // False when no kind has that title.
    static bool KindOfTitle(const QString& title, EPanelKind& kind);

    int Get(EPanelKind kind) const { return m_flags[static_cast<std::size_t>(kind)]; }
    void Set(EPanelKind kind, int value) { m_flags[static_cast<std::size_t>(kind)] = value; }
    // The first pending kind, its flag cleared; false when none is pending.
    bool TakePending(EPanelKind& kind);

private:
    std::array<int, PANEL_KIND_COUNT> m_flags{};
};
