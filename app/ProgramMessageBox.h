// The view model's single message box. Once Qt has given it its final size (when it is
// shown), it widens a box that would wrap a short informative text onto several lines or
// leave the window manager no room for its title, and opens centred on the program window
// (WindowPlacement).
// Thread: GUI thread only.
#pragma once

#include <QMessageBox>

class ProgramMessageBox : public QMessageBox
{
    Q_OBJECT
public:
    using QMessageBox::QMessageBox;

    // Width the box grows to at most, and at least has.
    static constexpr int kMaxWidth = 560;
    static constexpr int kMinWidth = 360;

protected:
    void showEvent(QShowEvent *event) override;
    bool event(QEvent *event) override;

private:
    void widen();
};
