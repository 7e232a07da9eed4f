#include "ProgramMessageBox.h"

#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QScreen>
#include <QWindow>


void ProgramMessageBox::showEvent(QShowEvent *event)
{
    // The width an earlier message was given is not this one's.
    if (auto *buttons = findChild<QDialogButtonBox *>())
        buttons->setMinimumWidth(0);
    // The base sizes the box here, before the window is mapped; it is widened for the window
    // it speaks for, and placed once it has that final size.
    QMessageBox::showEvent(event);
    placement->begin();
    widen();
    placement->place();
}

bool ProgramMessageBox::event(QEvent *event)
{
    const QSize before = size();
    const bool handled = QMessageBox::event(event);
    // The base sizes the box anew on a layout request (its texts were set): widened again
    // while it shows, and placed again after any resize, even one that widening undid, since
    // Qt sends each resize with a position the window system may not have confirmed yet.
    if (event->type() == QEvent::LayoutRequest && isVisible()) {
        const bool resized = size() != before;
        widen();
        if (resized || size() != before)
            placement->place();
    }
    return handled;
}

void ProgramMessageBox::widen()
{
    int wanted = qMax(width(), int(kMinWidth));
    // The informative text wraps at any width Qt chooses; it is given the room for its
    // longest line, up to the largest width.
    if (const auto *informative = findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"))) {
        int longest = 0;
        for (const QString &line : informative->text().split(u'\n'))
            longest = qMax(longest, informative->fontMetrics().horizontalAdvance(line));
        if (longest > informative->width())
            wanted = qMax(wanted, width() + longest - informative->width() + 2);
    }
    const QScreen *screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    int most = kMaxWidth;
    if (screen)
        most = qMin(most, screen->availableGeometry().width() - 40);
    // A box wider than a small window it speaks for would cover it and more.
    if (const QWindow *host = placement->host())
        most = qMin(most, host->width());
    wanted = qMin(wanted, qMax(most, width()));
    if (wanted <= width() || !layout())
        return;
    // The base sizes the box anew at each layout request, by the least width of its layout:
    // the buttons' row, which spans the box, keeps that at the widened width, so that the box
    // is not made narrow and wide again by turns while it shows.
    if (auto *buttons = findChild<QDialogButtonBox *>()) {
        const QMargins margins = layout()->contentsMargins();
        buttons->setMinimumWidth(wanted - margins.left() - margins.right());
    }
    // The height the widened width needs, which is less than the base gave for the text
    // wrapped at its narrower width: set now, not left to the layout request the widening
    // may post (none comes when the base's own sizing left the layout to be done anew), so
    // that the box is placed once, at its final size, rather than a title bar off by turns.
    const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(wanted)
                                                     : layout()->totalMinimumSize().height();
    setFixedSize(wanted, height);
}
