/*
 * Decides whether a retained message is a new value by comparing it with the topic's last retained
 * text and the hashes of live texts seen since then. Each retained delivery empties the live list.
 */
#include "RetainedCopies.h"

#include <algorithm>

#include "PushedOutWrites.h"

bool RetainedCopies::retainedIsNew(const QString &topic, const QString &text)
{
    Copy &copy = copies[topic];
    const bool known = (copy.hasRetained && copy.retained == text)
        || std::find(copy.live.cbegin(), copy.live.cend(), PushedOutWrites::textHash(text)) != copy.live.cend();
    copy.retained = text;
    copy.hasRetained = true;
    copy.live.clear();
    return !known;
}

void RetainedCopies::tookLive(const QString &topic, const QString &text)
{
    std::vector<quint64> &live = copies[topic].live;
    const quint64 hash = PushedOutWrites::textHash(text);
    const auto found = std::find(live.begin(), live.end(), hash);
    if (found != live.end())
        live.erase(found);
    else if (live.size() >= kLiveTexts)
        live.erase(live.begin());
    live.push_back(hash);
}
