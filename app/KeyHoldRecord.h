// The program's record of the keys held down, and what each press and release means for the
// window it reaches. A key held down is repeated by the window system many times a second to
// whichever window has the focus; a key left down (a stuck key, or a tool that pressed it to
// answer a box and never let it go) repeats to every box and form that opens after. One rule:
// - A press continues a hold when the platform says it repeats the key: a release of the key
//   at the same moment comes just before it, or, off an X server, Qt marks it as a repeat (on
//   an X server Qt's mark misses some repeats and marks some fresh presses). Any other press
//   is fresh: it passes, and begins a hold in the window showing that took it.
// - A press that continues a hold whose first press the program saw go to a window still
//   showing is a repeat of that press: it is dropped.
// - Any other press that continues a hold is held back: the program never saw the hold begin,
//   or the window that took its first press has gone (a box answered by it). An X server
//   sends the user's press of a key it holds down as such a repeat, so a press of a key a tool
//   left down looks the same as the repeats; it is told by what follows: the hold ends right
//   after it, with no further repeat between. Then the press held back is the user's, and it
//   is delivered to the window it came to, if the hold ended there. A further repeat replaces
//   it.
// - A release ends the hold unless it is a repeat's: the window system still holds the key,
//   or Qt marks the release as a repeat's, or a press of the key at the same moment follows
//   it. Whether one follows is known at the next event of the key, or once the platform's
//   events of that moment have all come (settle(), at the latest when HeldKeyFilter's short
//   wait is over): the window system may have let the key go before the program handles the
//   release, and a repeat's press comes right after its release.
// So a press answers at most one window, and a key left down answers nothing until it is
// pressed again. A person who holds a key past its repeat delay while the box it answered
// closes and the next one opens answers that next one as they let go: the platform sends
// that exactly as it sends a press of a key left down.
// Thread: GUI thread only (HeldKeyFilter's).
#pragma once

#include <QHash>
#include <QList>
#include <QtGlobal>
#include <optional>

class KeyHoldRecord
{
public:
    enum class RepeatSign { Marked, ReleasedAtTheSameTime };
    enum class Verdict { Pass, Drop, HoldBack };
    // One showing of one window: a number never given to another showing.
    using Showing = quint64;

    explicit KeyHoldRecord(RepeatSign sign) : sign(sign) {}

    // Before every event of the key (a press or a release at time) is handed to press() or
    // release(): when it shows that the key's last release ended its hold, the hold ends now.
    // Returns the showing to deliver the held-back press to, if any.
    std::optional<Showing> before(int key, bool is_press, ulong time);
    // A press of key at time (0: a key sent as an event, without a time) that Qt marked as
    // a repeat or not, reaching showing; guarded: whether the window guards that key against
    // repeats (a key it does not guard is recorded and passes, repeats and all).
    Verdict press(int key, ulong time, bool marked, Showing showing, bool guarded = true);
    // A release; still_down: whether the platform holds the key down now (a repeat's
    // release), unknown where it cannot tell. True when it may end the hold: that is settled
    // by the key's next event or by settle().
    bool release(int key, ulong time, bool marked, std::optional<bool> still_down, Showing showing);
    // Every release that may end its hold does: the showings to deliver each key's held-back
    // press to, by key.
    QHash<int, Showing> settle();
    // The showing ended (its window was hidden or went away).
    void showingEnded(Showing showing);

    // Keys on record: at most one entry per key ever pressed.
    int size() const { return int(keys.size()); }

private:
    struct Hold
    {
        // The showing that took the hold's first press; 0 when none still shows.
        Showing begunIn = 0;
        std::optional<Showing> heldBackIn;
        bool lastWasRelease = false;
        ulong releasedAt = 0;
        // The showing of a release that may end the hold.
        std::optional<Showing> endingIn;
        // The time of the release that ended the hold with a press delivered.
        std::optional<ulong> deliveredAt;
    };

    std::optional<Showing> end(Hold &hold);

    RepeatSign sign;
    QHash<int, Hold> keys;
};
