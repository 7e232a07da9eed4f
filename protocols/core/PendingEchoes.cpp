/*
 * Keeps, per tag, the writes sent to a peer until the peer reports them back, so each report can
 * be matched to the write it echoes and that write's provenance. Kept writes sit oldest first,
 * with an index built on demand that chains writes of the same text. Past kMaxPerTag the oldest is
 * pushed out: recorded by text hash in InOrder mode, up to a cap over all tags, or else only
 * counted with its provenance and stamp. take() and discard() consume echoes; forgetUpTo,
 * forgetBefore, settle and expire let writes go unanswered.
 */
#include "PendingEchoes.h"

#include <algorithm>
#include <chrono>

namespace {
// Milliseconds of the steady clock, which never goes back: the default clock for every written,
// heard and spoken time.
qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

// max_pushed_out caps pushedOutRecords_, which every tag's entry is handed a pointer to in
// remember().
PendingEchoes::PendingEchoes(Reporting reporting, qsizetype max_pushed_out)
    : maxPushedOut_(max_pushed_out), clock(&steadyMs), reporting_(reporting)
{
}

// In InOrder mode every write counts as recent; otherwise only one answered within kEchoSilenceMs
// of being written.
bool PendingEchoes::recentWrite(qint64 written_ms, qint64 now) const
{
    return reporting_ == Reporting::InOrder || now - written_ms <= kEchoSilenceMs;
}

void PendingEchoes::remember(const QString &tag, const QString &value, const ValueProvenance &provenance, bool again)
{
    // A new tag starts its heard and spoken times now, so the silence checks run from its first
    // write.
    const auto [found, created] = tags.try_emplace(tag, &pushedOutRecords_);
    TagWrites &writes = found->second;
    if (created)
        writes.heardMs = writes.spokeMs = clock();
    // A full tag pushes out its oldest write before the new one goes in: recorded in InOrder mode,
    // else only counted.
    if (writes.order.size() >= kMaxPerTag) {
        const Write &oldest = writes.order.front();
        if (reporting_ == Reporting::InOrder)
            recordPushedOut(writes);
        else
            countPushedOut(writes, oldest.provenance, oldest.stamp);
        dropOldest(writes);
    }
    // The new write goes last, with clock() and ++writes_, a number that grows over all tags.
    writes.order.push_back(Write{value, provenance, clock(), ++writes_, 0, again});
}

void PendingEchoes::recordPushedOut(TagWrites &writes)
{
    const Write &oldest = writes.order.front();
    // At the cap, a tag with no records only counts the write; otherwise its oldest record moves
    // to the count and the write is recorded.
    if (pushedOutRecords_ >= maxPushedOut_) {
        // The oldest records are let go of first; they stay older than every recorded write.
        if (writes.recorded.empty()) {
            countPushedOut(writes, oldest.provenance, oldest.stamp);
            return;
        }
        const PushedOutWrites::Write let_go = writes.recorded.takeOldest();
        countPushedOut(writes, let_go.provenance, let_go.stamp);
    }
    writes.recorded.push(PushedOutWrites::textHash(oldest.value), oldest.provenance, oldest.stamp);
}

void PendingEchoes::countPushedOut(TagWrites &writes, const ValueProvenance &provenance, quint64 stamp)
{
    // Only how many, and the last one's provenance and stamp, survive: every takePushedOut answers
    // with that provenance.
    ++writes.pushedOut;
    writes.pushedOutProvenance = provenance;
    writes.pushedOutStamp = stamp;
}

PendingEchoes::Echo PendingEchoes::take(const QString &tag, const QString &value, quint64 newest)
{
    const auto found = tags.find(tag);
    if (found == tags.end())
        return Echo();
    TagWrites &writes = found->second;
    noteSpoken(writes);
    if (reporting_ == Reporting::InOrder)
        return takeInOrder(found, value, newest);
    // takeWaiting erases the tag only on a match, so writes is still valid after a miss.
    if (std::optional<Echo> echo = takeWaiting(found, value))
        return std::move(*echo); // found may be gone
    if (writes.pushedOut == 0)
        return Echo();
    // As readings, a tag reported for over kEchoSilenceMs with no kept write matched lets its
    // counted writes go unanswered.
    if (reporting_ == Reporting::AsReading && clock() - writes.heardMs > kEchoSilenceMs) {
        writes.pushedOut = 0;
        return Echo();
    }
    return takePushedOut(writes);
}

PendingEchoes::Echo PendingEchoes::takeInOrder(Tags::iterator found, const QString &value, quint64 newest)
{
    TagWrites &writes = found->second;
    // Counted writes were pushed out before every recorded and kept one, so they answer first.
    if (writes.pushedOut > 0)
        return takePushedOut(writes);
    const quint64 hash = writes.recorded.empty() ? 0 : PushedOutWrites::textHash(value);
    // A write made after newest is reported after a proof still unanswered: a report of it
    // now is in doubt even in its turn.
    const quint64 oldest = writes.recorded.empty() ? writes.order.front().stamp : writes.recorded.oldestStamp();
    // The report is the oldest write in turn only if that write is no newer than newest and its
    // text, or its hash for a record, matches.
    const bool oldest_is_it = oldest <= newest
        && (writes.recorded.empty() ? writes.order.front().value == value : writes.recorded.oldestIs(hash));
    Echo echo;
    echo.recent = true;
    if (oldest_is_it) {
        if (writes.recorded.empty()) {
            const Write &write = writes.order.front();
            echo.provenance = write.provenance;
            echo.stamp = write.stamp;
            echo.again = write.again;
            dropOldest(writes);
        } else {
            const PushedOutWrites::Write write = writes.recorded.takeOldest();
            echo.provenance = write.provenance;
            echo.stamp = write.stamp;
        }
        if (nothingWaits(writes))
            tags.erase(found);
        return echo;
    }
    // Otherwise the oldest waiting write of the same text is named as doubtful and stays waiting.
    const std::optional<quint64> later = oldestStampOf(writes, value, hash);
    if (!later)
        return Echo(); // the peer's own value
    echo = echoOf(writes, *later);
    echo.stamp = *later;
    echo.doubtful = true;
    return echo;
}

// Answers nothing while counted writes remain, as they keep no text to compare.
std::optional<quint64> PendingEchoes::oldestStampOf(const QString &tag, const QString &value)
{
    const auto found = tags.find(tag);
    if (found == tags.end() || found->second.pushedOut > 0)
        return std::nullopt;
    TagWrites &writes = found->second;
    return oldestStampOf(writes, value, writes.recorded.empty() ? 0 : PushedOutWrites::textHash(value));
}

std::optional<quint64> PendingEchoes::oldestStampOf(TagWrites &writes, const QString &value, quint64 hash)
{
    // Records are older than kept writes, so a record of the text wins; the first kept write is
    // tried before building the index.
    if (!writes.recorded.empty()) {
        if (const std::optional<quint64> stamp = writes.recorded.oldestStampOf(hash))
            return stamp;
    }
    if (writes.order.empty())
        return std::nullopt;
    if (writes.order.front().value == value)
        return writes.order.front().stamp;
    index(writes);
    const auto same = writes.byValue.constFind(value);
    if (same == writes.byValue.cend())
        return std::nullopt;
    return writes.at(same->first).stamp;
}

qsizetype PendingEchoes::waitingOfTextBetween(const QString &tag, const QString &value, quint64 first, quint64 last,
                                              qsizetype most)
{
    const auto found = tags.find(tag);
    if (found == tags.end())
        return 0;
    TagWrites &writes = found->second;
    // The write stamped first is recorded or kept; the kept writes of its text are newer.
    qsizetype count = writes.recorded.empty()
        ? 0
        : writes.recorded.countOfTextBetween(PushedOutWrites::textHash(value), first, last, most);
    if (writes.order.empty() || count >= most)
        return count;
    index(writes);
    const auto same = writes.byValue.constFind(value);
    // The text's chain runs in sequence order, so stamps grow along it and the walk stops past
    // last; most caps the count.
    for (quint64 sequence = same == writes.byValue.cend() ? 0 : same->first; sequence != 0 && count < most;) {
        const Write &write = writes.at(sequence);
        if (write.stamp > last)
            break;
        if (write.stamp >= first)
            ++count;
        sequence = write.nextSameValue;
    }
    return count;
}

std::optional<PendingEchoes::Echo> PendingEchoes::waitingWrite(const QString &tag, quint64 stamp) const
{
    const auto found = tags.find(tag);
    if (found == tags.end())
        return std::nullopt;
    const TagWrites &writes = found->second;
    // A recorded or kept write gives its provenance as recent; one dropped or only counted gives
    // none.
    if (!writes.recorded.empty() && writes.recorded.find(stamp))
        return echoOf(writes, stamp);
    if (keptPosition(writes, stamp) == writes.order.size())
        return std::nullopt;
    return echoOf(writes, stamp);
}

// Binary search over order, sorted by stamp oldest first; order.size() means no kept write has
// that stamp.
size_t PendingEchoes::keptPosition(const TagWrites &writes, quint64 stamp)
{
    const auto found = std::lower_bound(writes.order.cbegin(), writes.order.cend(), stamp,
                                        [](const Write &write, quint64 s) { return write.stamp < s; });
    return found != writes.order.cend() && found->stamp == stamp ? size_t(found - writes.order.cbegin())
                                                                  : writes.order.size();
}

// The stamp must be recorded or kept; records are looked at first.
PendingEchoes::Echo PendingEchoes::echoOf(const TagWrites &writes, quint64 stamp)
{
    if (!writes.recorded.empty()) {
        if (const std::optional<PushedOutWrites::Write> write = writes.recorded.find(stamp))
            return Echo{write->provenance, true};
    }
    const Write &write = writes.order[keptPosition(writes, stamp)];
    return Echo{write.provenance, true};
}

PendingEchoes::Echo PendingEchoes::takePushedOut(TagWrites &writes)
{
    // Reached only with pushedOut above 0.
    --writes.pushedOut;
    return Echo{writes.pushedOutProvenance, true};
}

void PendingEchoes::discard(const QString &tag, const QString &value)
{
    const auto found = tags.find(tag);
    if (found == tags.end())
        return;
    noteSpoken(found->second);
    // A take whose answer is thrown away; InOrder passes the largest stamp so the oldest write
    // matches whatever its stamp.
    if (reporting_ == Reporting::InOrder)
        takeInOrder(found, value, std::numeric_limits<quint64>::max());
    else
        takeWaiting(found, value);
}

void PendingEchoes::noteSpoken(TagWrites &writes) const
{
    const qint64 now = clock();
    // A report after a gap longer than kEchoSilenceMs starts a new run: heardMs moves to now,
    // while closer reports leave it.
    if (now - writes.spokeMs > kEchoSilenceMs)
        writes.heardMs = now;
    writes.spokeMs = now;
}

qsizetype PendingEchoes::waitingCount(const QString &tag) const
{
    const auto found = tags.find(tag);
    // Counted writes are not included.
    return found == tags.end() ? 0 : qsizetype(found->second.order.size()) + found->second.recorded.size();
}

std::optional<PendingEchoes::Echo> PendingEchoes::takeWaiting(Tags::iterator found, const QString &value)
{
    Echo echo;
    TagWrites &writes = found->second;
    if (writes.order.empty())
        return std::nullopt;
    // The front is tried first so an echo in order needs no index.
    quint64 sequence = writes.firstSequence;
    if (writes.order.front().value != value) {
        index(writes);
        const auto same = writes.byValue.constFind(value);
        if (same == writes.byValue.cend())
            return std::nullopt;
        sequence = same->first;
    }
    const Write &write = writes.at(sequence);
    echo.provenance = write.provenance;
    const qint64 now = clock();
    // write refers into order, so its provenance and recency are read before dropOldest pops it.
    echo.recent = recentWrite(write.writtenMs, now);
    // The match and every older kept write go: with order A B A C, a report of B leaves A C.
    while (writes.firstSequence <= sequence)
        dropOldest(writes);
    // Reported in order: what was pushed out came before and has passed.
    writes.recorded.clear();
    writes.pushedOut = 0;
    writes.heardMs = now;
    if (writes.order.empty())
        tags.erase(found);
    return echo;
}

std::vector<PendingEchoes::Forgotten> PendingEchoes::forgetUpTo(quint64 stamp)
{
    std::vector<Forgotten> emptied;
    for (auto it = tags.begin(); it != tags.end();) {
        TagWrites &writes = it->second;
        writes.recorded.forgetUpTo(stamp);
        // A copy, as dropOldest pops the original; reported only when its tag is emptied.
        std::optional<Write> newest;
        while (!writes.order.empty() && writes.order.front().stamp <= stamp) {
            newest = writes.order.front();
            dropOldest(writes);
        }
        if (writes.pushedOutStamp <= stamp)
            writes.pushedOut = 0;
        if (nothingWaits(writes)) {
            if (newest)
                emptied.push_back(Forgotten{it->first, std::move(newest->value), std::move(newest->provenance)});
            it = tags.erase(it);
        } else {
            ++it;
        }
    }
    return emptied;
}

void PendingEchoes::forgetBefore(const QString &tag, quint64 stamp)
{
    const auto found = tags.find(tag);
    if (found == tags.end())
        return;
    TagWrites &writes = found->second;
    // Strictly older kept writes go; records stay, counted writes are all cleared.
    while (!writes.order.empty() && writes.order.front().stamp < stamp)
        dropOldest(writes);
    writes.pushedOut = 0;
    if (writes.order.empty())
        tags.erase(found);
}

PendingEchoes::Echo PendingEchoes::settle(const QString &tag, const QString &value)
{
    const auto found = tags.find(tag);
    if (found == tags.end())
        return Echo();
    Echo echo;
    // Only a newest kept write of the same text gives an echo; the entry goes either way.
    const Write *newest = found->second.order.empty() ? nullptr : &found->second.order.back();
    if (newest && newest->value == value)
        echo = Echo{newest->provenance, recentWrite(newest->writtenMs, clock())};
    tags.erase(found);
    return echo;
}

std::optional<QString> PendingEchoes::newestValue(const QString &tag) const
{
    const auto found = tags.find(tag);
    if (found == tags.end() || found->second.order.empty())
        return std::nullopt;
    return found->second.order.back().value;
}

void PendingEchoes::expire()
{
    if (reporting_ != Reporting::AsReading)
        return;
    const qint64 now = clock();
    for (auto it = tags.begin(); it != tags.end();) {
        TagWrites &writes = it->second;
        // Writes are appended with rising clock() readings, so the loop stops at the first that
        // stays: one goes if written over kEchoSilenceMs before the tag's last report, or over
        // kReadingExpiryMs ago.
        while (!writes.order.empty()
               && (writes.spokeMs - writes.order.front().writtenMs > kEchoSilenceMs
                   || now - writes.order.front().writtenMs > kReadingExpiryMs))
            dropOldest(writes);
        if (writes.order.empty())
            writes.pushedOut = 0;
        if (writes.order.empty())
            it = tags.erase(it);
        else
            ++it;
    }
}

qsizetype PendingEchoes::totalWaiting() const
{
    qsizetype total = 0;
    for (const auto &[tag, writes] : tags)
        total += qsizetype(writes.order.size());
    // Counted writes are left out; records come in through pushedOutRecords_.
    return total + pushedOutRecords_;
}

void PendingEchoes::index(TagWrites &writes)
{
    // Only sequences past indexedEnd, or past firstSequence when writes were dropped unindexed,
    // are added to their text's chain. Example: 5 A, 6 B, 7 A give A first 5, last 7, count 2, and
    // 5's nextSameValue 7.
    const quint64 end = writes.firstSequence + writes.order.size();
    for (quint64 sequence = qMax(writes.indexedEnd, writes.firstSequence); sequence < end; ++sequence) {
        SameValue &same = writes.byValue[writes.at(sequence).value];
        if (same.count == 0)
            same.first = sequence;
        else
            writes.at(same.last).nextSameValue = sequence;
        same.last = sequence;
        ++same.count;
    }
    writes.indexedEnd = end;
}

void PendingEchoes::dropOldest(TagWrites &writes)
{
    const Write &oldest = writes.order.front();
    // Only an indexed write has a chain entry to update; an unindexed one is just popped.
    if (writes.firstSequence < writes.indexedEnd) {
        // The oldest write overall is the oldest of its text too.
        const auto same = writes.byValue.find(oldest.value);
        if (--same->count == 0)
            writes.byValue.erase(same);
        else
            same->first = oldest.nextSameValue;
    }
    writes.order.pop_front();
    ++writes.firstSequence;
}
