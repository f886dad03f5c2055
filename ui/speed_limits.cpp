/*
 * Moves speed limits between the preferences, the profile's TransferSpeedLimits group and the
 * CSpeedLimits singleton. At the start, ApplySavedSpeedLimits loads every saved value into the
 * singleton. SetTransferSpeedLimits changes the singleton and the profile together, so the two
 * stay in step.
 */
#include "ui/speed_limits.h"

#include "base/rate_limit.h"
#include "ui/preferences_dialog.h"
#include "ui/profile.h"

namespace {

const char* const GROUP = "TransferSpeedLimits";

}  // namespace

void ApplyGlobalSpeedLimits(const CPreferences& preferences)
{
    CSpeedLimits::Instance().SetGlobal(ERateDirection::Down, preferences.qwDownloadLimit);
    CSpeedLimits::Instance().SetGlobal(ERateDirection::Up, preferences.qwUploadLimit);
}

void ApplySavedSpeedLimits()
{
    ApplyGlobalSpeedLimits(CPreferences::Load());
    auto profile = OpenProfile();
    profile->beginGroup(QString::fromLatin1(GROUP));
    for (const QString& name : profile->childKeys()) {
        bool keyOk = false;
        bool rateOk = false;
        const qint64 key = name.toLongLong(&keyOk);
        const quint64 rate = profile->value(name).toULongLong(&rateOk);
        // An entry whose name is not a positive key, or whose value is not a whole number, is
        // skipped but stays in the profile.
        if (keyOk && rateOk && key > 0)
            CSpeedLimits::Instance().SetTransfer(key, rate);
    }
    profile->endGroup();
}

void SetTransferSpeedLimits(const std::vector<std::int64_t>& keys, std::uint64_t bytesPerSecond)
{
    auto profile = OpenProfile();
    profile->beginGroup(QString::fromLatin1(GROUP));
    for (std::int64_t key : keys) {
        if (key <= 0)
            continue;
        CSpeedLimits::Instance().SetTransfer(key, bytesPerSecond);
        // A zero rate removes the saved entry instead of storing 0, so a transfer without a limit
        // of its own leaves nothing in the group.
        if (bytesPerSecond == 0)
            profile->remove(QString::number(key));
        else
            profile->setValue(QString::number(key), static_cast<quint64>(bytesPerSecond));
    }
    profile->endGroup();
}
