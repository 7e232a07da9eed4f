// Keeps a modal dialog of the program in sight until it is answered. While it runs, every
// other window of the program is blocked and the dialog counts as open: one out of sight
// would leave the program seeming to drop every message and to refuse the window's close,
// and one answered before it was seen would do the same for every later dialog.
// - A key held down: the window system repeats it many times a second to whichever window
//   has the focus. A key left down (a stuck key, or a tool that pressed it in a dialog whose
//   closing then made its release fail) would answer every later dialog within a moment of
//   its opening, with the default or the escape button. Such repeats are dropped before the
//   dialog sees them: those of Return, Enter and Escape, which accept or reject a dialog, or
//   those of every key for a dialog whose buttons also answer to their letters (a message
//   box). A fresh press answers.
// - Minimised by the window manager (its frame's button): shown again at once, since
//   nothing in the program would bring it back.
// Thread: GUI thread only. A child of its dialog.
#pragma once

#include <QObject>

class QKeyEvent;
class QWidget;

class ModalDialogGuard : public QObject
{
public:
    enum class Keys { Answering, All };
    // How a repeat is told from a fresh press. An X server sends each repeat as a release and
    // a press at the same moment; Qt's own mark of a repeat is no sign there, as it misses
    // some (it sees the press only if it is already waiting as Qt handles the release) and,
    // after a release of the key that Qt never handled (its window was gone), marks the next
    // fresh press of that key. Elsewhere Qt's mark is the sign.
    enum class RepeatSign { Marked, ReleasedAtTheSameTime };

    // The sign of the platform the program runs on.
    static RepeatSign platformRepeatSign();

    ModalDialogGuard(QWidget *dialog, Keys keys, RepeatSign sign = platformRepeatSign());

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool isRepeat(const QKeyEvent &press) const;
    void showAgain();

    QWidget *dialog;
    Keys keys;
    RepeatSign sign;
    // The last release the dialog's window received.
    int releasedKey = 0;
    quint64 releasedAt = 0;
};
