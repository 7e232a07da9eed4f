// Gives the keyboard's focus back in the Qt Quick window a widget dialog or box of the
// program opened over, once that dialog has closed, to the dialog that lies on top there
// (the topmost open popup that takes the focus, at the item inside it that had the focus),
// so that its keys work again: Escape closes it. A widget dialog takes the focus from the
// window, and the code that ran it goes on before the window manager has given it back. That
// code may close a form of the window meanwhile (the answer to a question over it), which
// Qt Quick passes its focus on to the popup under it only when the form had the focus; a
// form left without it left the popup under it without the focus too. With the focus given
// back at once, each form closed next passes it on, and the popup on top has it as soon as
// the window is active again.
// Use: one on the stack around each run of a dialog (construct before, destroy after).
// Thread: GUI thread only.
#pragma once

#include <QPointer>

class QQuickWindow;

class FocusReturn
{
public:
    // Takes the Qt Quick window the dialog opens over (WindowPlacement::hostWindow).
    FocusReturn();
    // The dialog has closed: gives the focus back as above.
    ~FocusReturn();

    FocusReturn(const FocusReturn &) = delete;
    FocusReturn &operator=(const FocusReturn &) = delete;

private:
    QPointer<QQuickWindow> window;
};
