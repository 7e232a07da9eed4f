/*
 * Holds the previous session's writes in routing order and settles those in doubt one node at a
 * time. nodeHolds finds the first and the newest in-doubt write whose sent value equals the node's
 * value. Each in-doubt write of the node up to and including the first match counts as applied and
 * is dropped. Those after it, up to and including the newest match, go to untold, and the rest are
 * kept marked not applied. nodeUnknown moves every in-doubt write of the node out.
 */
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

qsizetype UaUnsettledWrites::nodeHolds(const QString &node, const UA_Variant &value, std::vector<Write> *untold)
{
    // The first and the newest value in doubt that the node holds: the first came with those
    // in doubt before it; up to the newest, the node's value tells nothing more.
    auto first_held = writes_.end();
    auto newest_held = writes_.end();
    for (auto it = writes_.begin(); it != writes_.end(); ++it) {
        // A write with no sentValue cannot match, so it is never taken as held.
        if (it->node == node && it->inDoubt() && it->sentValue
            && UA_equal(it->sentValue->get(), &value, &UA_TYPES[UA_TYPES_VARIANT])) {
            if (first_held == writes_.end())
                first_held = it;
            newest_held = it;
        }
    }
    enum class Fate { Applied, Untold, NotApplied };
    Fate fate = first_held != writes_.end() ? Fate::Applied : Fate::NotApplied;
    qsizetype applied = 0;
    std::vector<Write> left;
    for (auto it = writes_.begin(); it != writes_.end(); ++it) {
        if (it->node != node || !it->inDoubt()) {
            left.push_back(std::move(*it));
            continue;
        }
        const Fate now = fate;
        // Example: in-doubt values A, B, A, C with the node holding A. The first A is applied
        // (count 1), B and the second A go to untold, and C is marked not applied. If the node
        // holds D, nothing matches and all four are kept as not applied.
        if (it == first_held)
            fate = first_held == newest_held ? Fate::NotApplied : Fate::Untold;
        else if (it == newest_held)
            fate = Fate::NotApplied;
        if (now == Fate::Applied) {
            ++applied;
        } else if (now == Fate::Untold) {
            untold->push_back(std::move(*it));
        } else {
            it->notApplied = true; // to be written again
            left.push_back(std::move(*it));
        }
    }
    // Writes of other nodes, and settled ones, keep their order.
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
