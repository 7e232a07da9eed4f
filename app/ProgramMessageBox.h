// The view model's single message box. Once Qt has given it its final size (when it is
// shown), it widens a box that would wrap a short informative text onto several lines or
// leave the window manager no room for its title, no wider than the program window it
// speaks for, and opens centred on that window (DialogPlacement). It does not stay
// minimised (ModalDialogGuard); a key held down does not answer it (HeldKeyFilter).
// Thread: GUI thread only.
#pragma once

#include <QMessageBox>

#include "DialogPlacement.h"
#include "ModalDialogGuard.h"

class ProgramMessageBox : public QMessageBox
{
    Q_OBJECT
public:
    using QMessageBox::QMessageBox;

    // Width the box grows to at most (and no wider than its host window), and at least has.
    static constexpr int kMaxWidth = 560;
    static constexpr int kMinWidth = 360;

protected:
    void showEvent(QShowEvent *event) override;
    bool event(QEvent *event) override;

private:
    void widen();

    DialogPlacement *placement = new DialogPlacement(this);
    ModalDialogGuard *guard = new ModalDialogGuard(this);
};
