#include "UaUnsettledWrites.h"

#include <algorithm>

bool UaUnsettledWrites::inDoubt() const
{
    return std::any_of(writes_.cbegin(), writes_.cend(), [](const Write &write) { return write.inDoubt(); });
}

QStringList UaUnsettledWrites::nodesInDoubt() const
{
    QStringList nodes;
    for (const Write &write : writes_) {
        if (write.inDoubt() && !nodes.contains(write.node))
            nodes.append(write.node);
    }
    return nodes;
}

qsizetype UaUnsettledWrites::nodeHolds(const QString &node, const UA_Variant &value)
{
    // The newest value in doubt that the node holds: it and those in doubt before it came.
    auto newest_applied = writes_.end();
    for (auto it = writes_.begin(); it != writes_.end(); ++it) {
        if (it->node == node && it->inDoubt() && it->sentValue
            && UA_equal(it->sentValue->get(), &value, &UA_TYPES[UA_TYPES_VARIANT]))
            newest_applied = it;
    }
    qsizetype applied = 0;
    bool came = newest_applied != writes_.end();
    std::vector<Write> left;
    for (auto it = writes_.begin(); it != writes_.end(); ++it) {
        if (it->node != node || !it->inDoubt()) {
            left.push_back(std::move(*it));
            continue;
        }
        if (came) {
            ++applied;
            came = it != newest_applied;
            continue;
        }
        it->notApplied = true; // to be written again
        left.push_back(std::move(*it));
    }
    writes_ = std::move(left);
    return applied;
}

std::vector<UaUnsettledWrites::Write> UaUnsettledWrites::nodeUnknown(const QString &node)
{
    std::vector<Write> unknown;
    std::vector<Write> left;
    for (Write &write : writes_)
        (write.node == node && write.inDoubt() ? unknown : left).push_back(std::move(write));
    writes_ = std::move(left);
    return unknown;
}
