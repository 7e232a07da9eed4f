// Keeps a modal dialog of the program in sight until it is answered. While it runs, every
// other window of the program is blocked and the dialog counts as open: one out of sight
// would leave the program seeming to drop every message and to refuse the window's close.
// Minimised by the window manager (its frame's button), it is shown again at once, since
// nothing in the program would bring it back. (A key held down is kept from answering it
// by the program-wide HeldKeyFilter.)
// Thread: GUI thread only. A child of its dialog.
#pragma once

#include <QObject>

class QWidget;

class ModalDialogGuard : public QObject
{
public:
    explicit ModalDialogGuard(QWidget *dialog);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void showAgain();

    QWidget *dialog;
};
