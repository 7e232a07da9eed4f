// Selects the whole text of a line of text in the window (a Qt Quick text input: the text
// fields, the text of the spin boxes) that gets the focus from Tab, Shift+Tab or a shortcut,
// as desktop line edits do: typing then replaces a filled value instead of adding to it. A
// click still puts the cursor where it points. Watches the focus events of every item of the
// application from its construction to its destruction.
// Thread: GUI thread only.
#pragma once

#include <QObject>

class TabFocusSelection : public QObject
{
public:
    explicit TabFocusSelection(QObject *parent = nullptr);
    ~TabFocusSelection() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};
