#include "KeyHoldRecord.h"

std::optional<KeyHoldRecord::Showing> KeyHoldRecord::before(int key, bool is_press, ulong time)
{
    const auto found = keys.find(key);
    if (found == keys.end() || !found->endingIn)
        return std::nullopt;
    // A press at the moment of the release: that release was a repeat's.
    if (is_press && time != 0 && time == found->releasedAt) {
        found->endingIn.reset();
        return std::nullopt;
    }
    return end(*found);
}

KeyHoldRecord::Verdict KeyHoldRecord::press(int key, ulong time, bool marked, Showing showing, bool guarded)
{
    Hold &hold = keys[key];
    const bool continues = (sign == RepeatSign::Marked && marked)
                           || (hold.lastWasRelease && time != 0 && time == hold.releasedAt);
    const std::optional<ulong> delivered = std::exchange(hold.deliveredAt, std::nullopt);
    hold.lastWasRelease = false;
    if (!continues) {
        hold.begunIn = showing;
        hold.heldBackIn.reset();
        return Verdict::Pass;
    }
    if (!guarded) {
        hold.heldBackIn.reset();
        return Verdict::Pass;
    }
    // A repeat of the press a window still showing took, or the press that came with the
    // release that delivered the hold's last press.
    if (hold.begunIn != 0 || delivered == time)
        return Verdict::Drop;
    hold.heldBackIn = showing;
    return Verdict::HoldBack;
}

bool KeyHoldRecord::release(int key, ulong time, bool marked, std::optional<bool> still_down, Showing showing)
{
    Hold &hold = keys[key];
    hold.lastWasRelease = true;
    hold.releasedAt = time;
    const bool repeats = still_down ? *still_down || marked : marked;
    if (!repeats)
        hold.endingIn = showing;
    return !repeats;
}

QHash<int, KeyHoldRecord::Showing> KeyHoldRecord::settle()
{
    QHash<int, Showing> deliveries;
    for (auto it = keys.begin(); it != keys.end(); ++it) {
        if (!it->endingIn)
            continue;
        if (const std::optional<Showing> to = end(*it))
            deliveries.insert(it.key(), *to);
    }
    return deliveries;
}

std::optional<KeyHoldRecord::Showing> KeyHoldRecord::end(Hold &hold)
{
    const Showing endedIn = *hold.endingIn;
    const bool deliver = hold.heldBackIn && *hold.heldBackIn == endedIn;
    hold.begunIn = 0;
    hold.heldBackIn.reset();
    hold.endingIn.reset();
    // A press of the same moment handled after this is the one that came with the release.
    hold.deliveredAt = deliver ? std::optional<ulong>(hold.releasedAt) : std::nullopt;
    return deliver ? std::optional<Showing>(endedIn) : std::nullopt;
}

void KeyHoldRecord::showingEnded(Showing showing)
{
    for (Hold &hold : keys) {
        if (hold.begunIn == showing)
            hold.begunIn = 0;
        if (hold.heldBackIn == showing)
            hold.heldBackIn.reset();
    }
}
