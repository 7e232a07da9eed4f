// Keeps a key held down, or left down by a tool, from answering the program's boxes and
// closing its forms by its repeats, and lets the user's next press of it act once. It applies
// the program's record of held keys (KeyHoldRecord, which states the rule) to the key events
// of every window of the program, from its construction to its destruction:
// - a window showing a message box guards every key (its buttons answer to their letters);
// - every other window (the Qt Quick window with its forms, the file and log range dialogs)
//   guards the keys that answer a dialog or close a form: Return, Enter and Escape. Its other
//   keys are recorded and pass, repeats and all (a letter held down types on).
// A press dropped or held back is taken away before Qt's shortcuts see it (a form closes on
// Escape by one). A press held back is kept, one per key, and sent to its window once the
// hold ended there right after it: at the key's next event, or kSettleMs after a release
// that may end the hold (the press that comes with a repeat's release reaches the program
// well within that).
// Thread: GUI thread only.
#pragma once

#include <QHash>
#include <QKeyEvent>
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

#include "KeyHoldRecord.h"

class QWindow;

class HeldKeyFilter : public QObject
{
public:
    // Whether the window system holds the key of a native scan code down now; unknown where
    // the program cannot ask.
    using KeyState = std::function<std::optional<bool>(quint32 native_scan_code)>;

    // The sign of a repeat on the platform the program runs on.
    static KeyHoldRecord::RepeatSign platformRepeatSign();
    // The X server's keyboard state on an X server; unknown elsewhere.
    static KeyState platformKeyState();
    // Whether the window guards the key.
    static bool guards(const QWindow *window, int key);
    static constexpr int kSettleMs = 100;

    explicit HeldKeyFilter(QObject *parent = nullptr, KeyHoldRecord::RepeatSign sign = platformRepeatSign(),
                           KeyState key_state = platformKeyState());
    ~HeldKeyFilter() override;

    // Every release that may end its hold does, now: run kSettleMs after such a release.
    void settle();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    KeyHoldRecord::Showing showingOf(QWindow *window);
    void showingEnded(QWindow *window);
    bool press(QWindow *window, QKeyEvent *press);
    bool release(QWindow *window, const QKeyEvent &release);
    // Sends the key's held-back press to its window.
    void deliver(int key);

    KeyHoldRecord record;
    KeyState keyState;
    QHash<QWindow *, KeyHoldRecord::Showing> showings;
    KeyHoldRecord::Showing lastShowing = 0;
    // The verdict on a press taken when Qt asked whether the press overrides a shortcut: the
    // press itself comes next, and is not recorded twice.
    struct Decided
    {
        QWindow *window;
        int key;
        ulong time;
        KeyHoldRecord::Verdict verdict;
    };
    std::optional<Decided> decided;
    // The press held back of each key, and its window.
    struct HeldBack
    {
        QWindow *window;
        std::shared_ptr<QKeyEvent> press;
    };
    QHash<int, HeldBack> heldBack;
    bool delivering = false;
    QTimer settling;
};
