#include "MarkedOrder.h"

#include "SessionEnds.h"
#include "TagPlaces.h"

quint64 MarkedOrder::written(const QString &tag, const QString &value, const ValueProvenance &provenance, bool again,
                             qsizetype *skipped)
{
    const quint64 number = ++writes_;
    if (records_.empty())
        firstRecord_ = number;
    records_.push_back(Record{tag, provenance});
    const auto [found, created] = tags_.try_emplace(tag);
    Tag &entry = found->second;
    // Every older write of a tag without an entry has passed.
    if (created)
        entry.passed = number - 1;
    if (entry.waiting())
        waitingByNewest_.erase(entry.newest);
    entry.newest = number;
    entry.value = value;
    entry.write = provenance;
    if (!again)
        entry.newestNew = number;
    waitingByNewest_.emplace(number, tag);
    // Made after the held value came: the broker handles it after that value.
    if (overtakes(entry)) {
        ++*skipped;
        forgetHeld(entry);
    }
    return number;
}

void MarkedOrder::writeLost(const QString &tag, quint64 number)
{
    const auto found = tags_.find(tag);
    if (found == tags_.end() || found->second.newest != number || !found->second.waiting())
        return;
    waitingByNewest_.erase(number);
    found->second.passed = number;
    // A value held stays for the session's end: what the broker handled before is not known.
    if (!found->second.held)
        tags_.erase(found);
}

ReportVerdict MarkedOrder::report(const QString &tag, const QString &held_value, const QString &value,
                                  quint64 echo_of)
{
    ReportVerdict verdict;
    // A report of the new session came after what the last one held at its end.
    verdict.overtaken = ends_.reportCame(tag);
    verdict.peersValue = echo_of == 0;
    const auto found = tags_.find(tag);
    if (found != tags_.end() && found->second.waiting() && echo_of > found->second.passed) {
        Tag &entry = found->second;
        // The broker handled this write, and every older one, after the value held.
        if (entry.held)
            entry.held->after = qMin(entry.held->after, echo_of);
        if (overtakes(entry)) {
            ++verdict.overtaken;
            forgetHeld(entry);
        }
        const Record *record = echo_of <= entry.newest ? recordOf(tag, echo_of) : nullptr;
        if (record) {
            verdict.echoed = echo_of;
            entry.passed = echo_of;
            const bool newest = echo_of == entry.newest;
            if (value == held_value) {
                // The tag's text: the peer holds the tag's value from that write's place on.
                if (newest && record->write.origin > places_.held(tag))
                    places_.hold(tag, record->write.origin);
            } else if (record->write.origin < places_.held(tag)) {
                // The tag took a newer value meanwhile: the broker is given it again, unless
                // a later write is on its way.
                verdict.kind = ReportVerdict::Stale;
                verdict.rewrite = newest;
            } else {
                verdict.kind = ReportVerdict::New;
                verdict.provenance = record->write;
            }
            if (newest) {
                settle(found, verdict.steps);
                // A value kept is given to the broker after it.
                if (!verdict.steps.empty())
                    verdict.rewrite = false;
            }
            dropPassedRecords();
            return verdict;
        }
        // A write of the connection on another tag of the topic: the broker handled every
        // write of this tag before it.
        entry.passed = qMin(entry.newest, echo_of);
        if (entry.waiting())
            return verdict;
        waitingByNewest_.erase(entry.newest);
    } else if (found != tags_.end() && found->second.waiting()) {
        if (echo_of != 0)
            return verdict; // no write of the tag's that is on its way
        // Another client's value, handled before the writes on their way: held back.
        Tag &entry = found->second;
        if (entry.held)
            ++verdict.overtaken;
        else
            ++held_;
        entry.held = Held{value, ValueProvenance::arrivingNow(QString(), TagPlaces::nextOrigin()), writes_ + 1};
        return verdict;
    }
    // Nothing of the tag on its way: what is still held came before this.
    if (found != tags_.end()) {
        if (found->second.held) {
            ++verdict.overtaken;
            forgetHeld(found->second);
        }
        tags_.erase(found);
    }
    // The tag's value again is news when a write of the last session may have reached the
    // broker: the broker has it after that write, and the catch-up must not go over it.
    if (value != held_value || ends_.writeUnseen(tag))
        verdict.kind = ReportVerdict::New;
    else
        verdict.peersOwn = true;
    return verdict;
}

void MarkedOrder::settle(Tags::iterator found, std::vector<CatchUp> &steps)
{
    Tag &entry = found->second;
    waitingByNewest_.erase(entry.newest);
    entry.passed = entry.newest;
    keepHeld(found->first, entry, steps);
    tags_.erase(found);
}

void MarkedOrder::keepHeld(const QString &tag, Tag &entry, std::vector<CatchUp> &steps)
{
    if (!entry.held)
        return;
    Held &held = *entry.held;
    if (held.provenance.origin > places_.held(tag)) {
        places_.hold(tag, held.provenance.origin);
        steps.push_back(CatchUp{CatchUp::Take, tag, std::move(held.text), std::move(held.provenance)});
        // The broker may have handled a write whose echo it dropped after it.
        steps.push_back(CatchUp{CatchUp::Rewrite, tag, QString(), ValueProvenance()});
    } else {
        steps.push_back(CatchUp{CatchUp::Skip, tag, QString(), ValueProvenance(), 1});
    }
    forgetHeld(entry);
}

const MarkedOrder::Record *MarkedOrder::recordOf(const QString &tag, quint64 number) const
{
    if (number < firstRecord_ || number - firstRecord_ >= records_.size())
        return nullptr;
    const Record &record = records_[size_t(number - firstRecord_)];
    return record.tag == tag ? &record : nullptr;
}

void MarkedOrder::dropPassedRecords()
{
    while (!records_.empty()) {
        const auto found = tags_.find(records_.front().tag);
        if (found != tags_.end() && firstRecord_ > found->second.passed)
            break;
        records_.pop_front();
        ++firstRecord_;
    }
}

void MarkedOrder::forgetHeld(Tag &entry)
{
    if (entry.held) {
        entry.held.reset();
        --held_;
    }
}

std::vector<CatchUp> MarkedOrder::passedUpTo(quint64 stamp, const std::function<QString(const QString &)> &held_value)
{
    std::vector<CatchUp> steps;
    // The broker answered after the values held came: it handled every write made after the
    // proof was asked after them, and a value held is overtaken by such a write of its tag
    // (not a rewrite), whether its echo comes or not.
    for (auto it = tags_.begin(); held_ > 0 && it != tags_.end(); ++it) {
        Tag &entry = it->second;
        if (!entry.held)
            continue;
        entry.held->after = qMin(entry.held->after, stamp + 1);
        if (overtakes(entry)) {
            steps.push_back(CatchUp{CatchUp::Skip, it->first, QString(), ValueProvenance(), 1});
            forgetHeld(entry);
        }
    }
    while (!waitingByNewest_.empty() && waitingByNewest_.begin()->first <= stamp) {
        const quint64 newest = waitingByNewest_.begin()->first;
        const auto found = tags_.find(waitingByNewest_.begin()->second);
        waitingByNewest_.erase(waitingByNewest_.begin());
        if (found == tags_.end() || found->second.newest != newest)
            continue;
        Tag &entry = found->second;
        const QString &tag = found->first;
        // A value held (one a write overtook is held no more) is kept.
        if (entry.held) {
            settle(found, steps);
            continue;
        }
        // The newest write's echo did not come: the broker holds that write.
        const QString value = held_value(tag);
        if (entry.write.origin > places_.held(tag)) {
            places_.hold(tag, entry.write.origin);
            if (entry.value != value)
                steps.push_back(CatchUp{CatchUp::Take, tag, entry.value, entry.write});
        } else if (entry.value != value) {
            steps.push_back(CatchUp{CatchUp::Rewrite, tag, QString(), ValueProvenance()});
        }
        tags_.erase(found);
    }
    while (!records_.empty() && firstRecord_ <= stamp) {
        records_.pop_front();
        ++firstRecord_;
    }
    dropPassedRecords();
    return steps;
}

std::vector<CatchUp> MarkedOrder::heldUnanswered()
{
    std::vector<CatchUp> steps;
    for (auto it = tags_.begin(); it != tags_.end() && held_ > 0; ++it)
        keepHeld(it->first, it->second, steps);
    return steps;
}

qsizetype MarkedOrder::sessionEnded()
{
    qsizetype let_go = 0;
    for (auto &[tag, entry] : tags_) {
        if (entry.held)
            let_go += ends_.held(tag, std::move(entry.held->text), std::move(entry.held->provenance), false);
        if (entry.waiting())
            ends_.unseen(tag, std::move(entry.value), std::move(entry.write));
    }
    tags_.clear();
    waitingByNewest_.clear();
    records_.clear();
    held_ = 0;
    return let_go;
}

void MarkedOrder::clear()
{
    tags_.clear();
    waitingByNewest_.clear();
    records_.clear();
    held_ = 0;
}
