// The save and open file dialogs of the configuration commands. They open over the program
// window they speak for (WindowPlacement), no larger than that window where the dialog can
// be that small, instead of centred on the screen, where beside a small window they read
// as a dialog of another program. A native dialog is given that window as its owner. It does
// not stay minimised (ModalDialogGuard); a key held down does not answer it (HeldKeyFilter).
// Thread: GUI thread only.
#pragma once

#include <QFileDialog>

#include "DialogPlacement.h"
#include "ModalDialogGuard.h"

class ProgramFileDialog : public QFileDialog
{
    Q_OBJECT
public:
    ProgramFileDialog(const QString &caption, const QString &dir, const QString &filter);

    // Runs the dialog modally; the chosen file, or an empty text when it was cancelled. A
    // name typed without a suffix gets default_suffix (the dialog asks before replacing a
    // file of that full name). In an all-files filter written "*.*" every file is listed,
    // also one named without a dot.
    static QString chooseFile(QFileDialog::AcceptMode mode, const QString &caption, const QString &dir,
                              const QString &filter, const QString &default_suffix = QString());

protected:
    void showEvent(QShowEvent *event) override;

private:
    DialogPlacement *placement = new DialogPlacement(this);
    ModalDialogGuard *guard = new ModalDialogGuard(this);
};
