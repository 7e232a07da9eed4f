#include "RetainedCopies.h"

bool RetainedCopies::retainedIsNew(const QString &topic, const QString &text)
{
    const auto it = copies.find(topic);
    if (it == copies.end()) {
        copies.insert(topic, Copy{text, QString(), true, false});
        return true;
    }
    const bool known = (it->hasRetained && it->retained == text) || (it->hasLive && it->live == text);
    it->retained = text;
    it->hasRetained = true;
    return !known;
}

void RetainedCopies::tookLive(const QString &topic, const QString &text)
{
    Copy &copy = copies[topic];
    copy.live = text;
    copy.hasLive = true;
}
