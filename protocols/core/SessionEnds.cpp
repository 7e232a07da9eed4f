#include "SessionEnds.h"

#include "TagPlaces.h"

qsizetype SessionEnds::held(const QString &tag, QString text, ValueProvenance provenance, bool later_write,
                            bool doubtful)
{
    const auto [found, created] = held_.try_emplace(tag);
    found->second = Held{std::move(text), std::move(provenance), later_write, doubtful};
    return created ? 0 : 1;
}

void SessionEnds::unseen(const QString &tag, QString value, ValueProvenance provenance)
{
    unseen_[tag] = Unseen{std::move(value), std::move(provenance), places_.newest(tag)};
}

qsizetype SessionEnds::reportCame(const QString &tag)
{
    if (!copies_.empty())
        copies_.erase(tag);
    return !held_.empty() && held_.erase(tag) != 0 ? 1 : 0;
}

void SessionEnds::copyTaken(const QString &tag)
{
    if (!unseen_.empty() && unseen_.count(tag) != 0)
        copies_[tag] = false;
}

void SessionEnds::heldAgain(const QString &tag)
{
    if (!copies_.empty()) {
        const auto found = copies_.find(tag);
        if (found != copies_.end())
            found->second = true;
    }
}

std::vector<CatchUp> SessionEnds::afterReconnect()
{
    std::vector<CatchUp> steps;
    std::unordered_set<QString, NameHash> kept;
    for (auto &[tag, report] : held_) {
        if (report.laterWrite || report.provenance.origin <= places_.newest(tag)) {
            steps.push_back(CatchUp{CatchUp::Skip, tag, QString(), ValueProvenance(), 1});
            continue;
        }
        places_.hold(tag, report.provenance.origin);
        steps.push_back(CatchUp{CatchUp::Take, tag, std::move(report.text), std::move(report.provenance), 0,
                                report.doubtful});
        // The broker may have handled a write of ours after it: it is given the value again.
        steps.push_back(CatchUp{CatchUp::Rewrite, tag, QString(), ValueProvenance()});
        kept.insert(tag);
    }
    held_.clear();
    for (auto &[tag, unseen] : unseen_) {
        if (kept.count(tag) != 0)
            continue;
        // A newer value arose or was written since, and settles the broker: a value written
        // is published; one taken from the broker's retained copy is the broker's already
        // (given back, it would come to every subscriber again, an echo loop in the making).
        // But a value routed to the tag since with the copy's text was not published (the tag
        // held it): the broker keeps that text, while its last message may be one the end
        // lost; that value is given to it now, while the tag holds it.
        if (places_.newest(tag) > unseen.newest) {
            const auto copy = copies_.find(tag);
            if (copy != copies_.end() && copy->second && places_.newest(tag) == places_.held(tag))
                steps.push_back(CatchUp{CatchUp::Rewrite, tag, QString(), ValueProvenance()});
            continue;
        }
        if (unseen.provenance.origin > places_.held(tag))
            steps.push_back(CatchUp{CatchUp::Resend, tag, std::move(unseen.value), std::move(unseen.provenance)});
        else
            steps.push_back(CatchUp{CatchUp::Rewrite, tag, QString(), ValueProvenance()});
    }
    unseen_.clear();
    copies_.clear();
    return steps;
}

void SessionEnds::clear()
{
    held_.clear();
    unseen_.clear();
    copies_.clear();
}
