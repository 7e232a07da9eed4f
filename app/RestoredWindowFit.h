// Keeps the program window inside its screen's available area, frame included, as it comes
// back windowed from the tray. A window hidden while maximised comes back at the size it had
// before it was maximised, which for the window as the program shows it at start is the whole
// available area: with the frame the window manager adds, its bottom would lie below the
// screen. Once the window manager has told the frame and placed the window in this showing,
// the window is moved, and made smaller where it must (WindowPlacement::fittedInside); a
// window that fits keeps its place and size. Until the window stands inside, each new place
// the window manager reports is looked at again, at most kMostFits times; the fit ends there,
// when the window is hidden again or leaves the normal state, or when a pointer button is
// down (the user moves or resizes it). Without a window manager that tells frames
// (X11Desktop) nothing is done: a frame it has not told would be a guess.
// Thread: GUI thread only.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QPointer>
#include <QWindow>

class RestoredWindowFit : public QObject, public QAbstractNativeEventFilter
{
public:
    static constexpr int kMostFits = 5;

    explicit RestoredWindowFit(QObject *parent = nullptr);
    ~RestoredWindowFit() override;

    // The window is brought back windowed now: call before its visibility changes.
    void follow(QWindow *window);
    // Whether the fit of the window last followed still goes on.
    bool following() const { return window != nullptr; }

    bool nativeEventFilter(const QByteArray &event_type, void *message, qintptr *result) override;

private:
    void checkLater();
    void check();
    void stop();

    QPointer<QWindow> window;
    // The window manager told the frame, and reported a place of the window, since the
    // window was followed (or since the last fit).
    bool framed = false;
    bool placed = false;
    int fits = 0;
    bool checkQueued = false;
};
