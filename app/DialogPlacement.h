// Keeps a widget dialog centred on the program window it speaks for (WindowPlacement) by
// its own final size and frame, for as long as it shows. The window it speaks for is the one
// that had the focus when it was opened: once shown, the dialog has the focus itself.
// A window manager tells the frame of a new window when it has fitted it, often after the
// window is shown; Qt passes no notice of it on. Until then the dialog is placed with the
// host's frame (or with what Qt works out from the window tree while the frame is being
// fitted, which may be anything); so each time the window manager may have told a frame (a
// property of the dialog's window changed, or it was reparented), the dialog is placed again
// when the frame it would now be placed with differs from the one it was placed with. A
// dialog the user has moved keeps its place while its frame stays the same; it is centred
// again whenever the window it speaks for is moved or resized, so that it never stays
// behind, partly outside a window made smaller.
// Thread: GUI thread only. A child of its dialog.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QWindow>

class QWidget;

class DialogPlacement : public QObject, public QAbstractNativeEventFilter
{
public:
    explicit DialogPlacement(QWidget *dialog);
    ~DialogPlacement() override;

    // Takes the window the dialog speaks for now (WindowPlacement::hostWindow) and places the
    // dialog over it: when the dialog is about to show.
    void begin();
    // Places the dialog again, at its current size, over the window begin() took.
    void place();
    // The window begin() took; null before, or when it has gone.
    QWindow *host() const { return host_; }

    bool nativeEventFilter(const QByteArray &event_type, void *message, qintptr *result) override;

private:
    void placeAgainIfTheFrameChanged();
    // Follows the host: once for any number of its changes in a row.
    void hostChanged();
    void placeAfterHost();

    QWidget *dialog;
    QPointer<QWindow> host_;
    QMargins placedWith;
    bool checkQueued = false;
    bool hostPlaceQueued = false;
};
