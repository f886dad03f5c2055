/*
 * Gives each panel kind a fixed title and finds the kind back from a title. It also keeps one flag
 * per kind, indexed by the enum's value, and hands out pending kinds one at a time.
 */
#include "ui/panel_flags.h"

QString CPanelFlags::Title(EPanelKind kind)
{
    switch (kind) {
    case EPanelKind::ConnectedNodes:
        return QStringLiteral("Connected nodes");
    case EPanelKind::FindResult:
        return QStringLiteral("Find result");
    case EPanelKind::Navigator:
        return QStringLiteral("Navigator");
    case EPanelKind::Transfers:
        return QStringLiteral("Transfers");
    case EPanelKind::SiteManager:
        return QStringLiteral("Site Manager");
    case EPanelKind::BottomTabs:
        return QStringLiteral("Bottom Tabs");
    }
    // A value outside the six enumerators gets an empty title.
    return {};
}

bool CPanelFlags::KindOfTitle(const QString& title, EPanelKind& kind)
{
    // Walks the kinds by enum value from 0 to PANEL_KIND_COUNT - 1, so the count must equal the
    // number of enumerators. The first title that equals the argument wins, compared
    // case-sensitively.
    for (int i = 0; i < PANEL_KIND_COUNT; ++i)
        if (Title(static_cast<EPanelKind>(i)) == title) {
            kind = static_cast<EPanelKind>(i);
            return true;
        }
    return false;
}

bool CPanelFlags::TakePending(EPanelKind& kind)
{
    // The lowest-numbered pending kind goes first. With Navigator (2) and Transfers (3) both
    // pending, Navigator is taken and marked 0, and Transfers waits for the next call. Flags start
    // at 0, so nothing is pending until Set marks it.
    for (int i = 0; i < PANEL_KIND_COUNT; ++i)
        if (m_flags[static_cast<std::size_t>(i)] == PENDING) {
            m_flags[static_cast<std::size_t>(i)] = TAKEN;
            kind = static_cast<EPanelKind>(i);
            return true;
        }
    return false;
}
