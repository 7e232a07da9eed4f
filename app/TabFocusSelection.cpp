#include "TabFocusSelection.h"

#include <QCoreApplication>
#include <QFocusEvent>

TabFocusSelection::TabFocusSelection(QObject *parent) : QObject(parent)
{
    QCoreApplication::instance()->installEventFilter(this);
}

TabFocusSelection::~TabFocusSelection()
{
    QCoreApplication::instance()->removeEventFilter(this);
}

bool TabFocusSelection::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::FocusIn)
        return false;
    const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
    if (reason != Qt::TabFocusReason && reason != Qt::BacktabFocusReason && reason != Qt::ShortcutFocusReason)
        return false;
    // Qt Quick's text input is no public class; a multi-line text keeps its cursor, as a
    // desktop's text editors do.
    if (watched->inherits("QQuickTextInput"))
        QMetaObject::invokeMethod(watched, "selectAll");
    return false;
}
