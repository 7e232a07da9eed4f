#include "FocusReturn.h"

#include <QQuickItem>
#include <QQuickWindow>

#include "WindowPlacement.h"

namespace {

// The item that shows a popup (Qt Quick Controls' Popup is no item: its content lies in one).
QQuickItem *popupItemOf(const QObject *popup)
{
    const auto *content = popup->property("contentItem").value<QQuickItem *>();
    return content ? content->parentItem() : nullptr;
}

// Whether item a lies above item b: by z, then by order among the same parent's children.
bool stacksAbove(const QQuickItem *a, const QQuickItem *b)
{
    if (a->z() != b->z() || a->parentItem() != b->parentItem() || !a->parentItem())
        return a->z() > b->z();
    const QList<QQuickItem *> order = a->parentItem()->childItems();
    return order.indexOf(const_cast<QQuickItem *>(a)) > order.indexOf(const_cast<QQuickItem *>(b));
}

// The item of the topmost open popup of the window that takes the focus; null with none open.
QQuickItem *topmostFocusPopup(const QQuickWindow *window)
{
    QQuickItem *topmost = nullptr;
    const QList<QObject *> objects = window->findChildren<QObject *>();
    for (const QObject *object : objects) {
        if (!object->inherits("QQuickPopup") || !object->property("opened").toBool()
            || !object->property("focus").toBool())
            continue;
        QQuickItem *item = popupItemOf(object);
        if (item && item->window() == window && (!topmost || stacksAbove(item, topmost)))
            topmost = item;
    }
    return topmost;
}

// Gives the focus to the topmost open popup of the window that takes the focus, as Qt Quick
// does when a popup closes: to the item inside it that had the focus there last.
void giveBack(QQuickWindow *window)
{
    if (QQuickItem *popup = topmostFocusPopup(window))
        popup->forceActiveFocus(Qt::PopupFocusReason);
}

} // namespace

FocusReturn::FocusReturn() : window(qobject_cast<QQuickWindow *>(WindowPlacement::hostWindow(nullptr))) {}

FocusReturn::~FocusReturn()
{
    if (window)
        giveBack(window);
}
