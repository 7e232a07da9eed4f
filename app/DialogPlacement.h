// Keeps a widget dialog centred on the program window it speaks for (WindowPlacement) by
// its own final size and frame. A window manager tells the frame of a new window when it has
// fitted it, often after the window is shown; Qt passes no notice of it on. Until then the
// dialog is placed with the host's frame (or with what Qt works out from the window tree
// while the frame is being fitted, which may be anything); so each time the window manager
// may have told a frame (a property of the dialog's window changed, or it was reparented),
// the dialog is placed again when the frame it would now be placed with differs from the one
// it was placed with. A dialog the user has moved keeps its place: its frame stays the same.
// Thread: GUI thread only. A child of its dialog.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QMargins>
#include <QObject>

class QWidget;

class DialogPlacement : public QObject, public QAbstractNativeEventFilter
{
public:
    explicit DialogPlacement(QWidget *dialog);
    ~DialogPlacement() override;

    // Places the dialog now, at its current size.
    void place();

    bool nativeEventFilter(const QByteArray &event_type, void *message, qintptr *result) override;

private:
    void placeAgainIfTheFrameChanged();

    QWidget *dialog;
    QMargins placedWith;
    bool checkQueued = false;
};
