// Keeps a widget dialog centred on the program window it speaks for (WindowPlacement) by
// its own final size and frame, for as long as it shows. The window it speaks for is the one
// that had the focus when it was opened: once shown, the dialog has the focus itself.
// A window manager tells the frame of a new window when it has fitted it, often after the
// window is shown; Qt passes no notice of it on. The dialog asks for it as it is shown (a
// window manager that is not busy tells it before it maps the dialog); until it is told the
// dialog is placed with the frame told for the host (WindowPlacement::placementFrame); so
// each time the window manager may have told a frame (a property of the dialog's window
// changed, or it was reparented), the dialog is placed again when the frame it would now be
// placed with differs from the one it was placed with.
// A busy window manager may also answer the requests of a dialog being shown late, out of
// turn or in part, and report it at a place it was never put, or at an old one: the dialog
// is placed again whenever it is reported somewhere other than where it was put, until the
// user moves it (its frame, or the dialog, moves while a pointer button is down: the user
// drags it by its frame), or until the window manager has kept it elsewhere
// kMostPlacementsAgain times in one showing. A dialog the user has moved keeps its place
// while its frame stays the same; it is centred again whenever the window it speaks for is
// moved or resized, so that it never stays behind, partly outside a window made smaller.
// Thread: GUI thread only. A child of its dialog.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QWindow>

class QWidget;

class DialogPlacement : public QObject, public QAbstractNativeEventFilter
{
public:
    static constexpr int kMostPlacementsAgain = 20;

    explicit DialogPlacement(QWidget *dialog);
    ~DialogPlacement() override;

    // Takes the window the dialog speaks for now (WindowPlacement::hostWindow): when the
    // dialog is about to show, before it is given its final size and placed.
    void begin();
    // Places the dialog, at its current size, over the window begin() took.
    void place();
    // The window begin() took; null before, or when it has gone.
    QWindow *host() const { return host_; }

    bool nativeEventFilter(const QByteArray &event_type, void *message, qintptr *result) override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void placeAt(const QSize &size);
    void checkLater();
    // Places the dialog again when its frame is told now, or when it is reported somewhere
    // other than where it was put and the user has not moved it.
    void check();
    // Follows the host: once for any number of its changes in a row.
    void hostChanged();
    void placeAfterHost();

    QWidget *dialog;
    QPointer<QWindow> host_;
    // The window manager's frame around the dialog's window, once it has reparented it.
    quint32 frame = 0;
    QMargins placedWith;
    QRect placedAt;
    bool userMoved = false;
    int placedAgain = 0;
    bool checkQueued = false;
    bool hostPlaceQueued = false;
};
