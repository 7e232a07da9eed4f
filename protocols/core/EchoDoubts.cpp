/*
 * Keeps, per tag, a map of doubts keyed by write stamp and a deque of other clients' values, with
 * count_ the entries over all tags. add() and hold() grow them; past maxEntries_, trim() drops
 * that tag's oldest entry of the same kind. reportedInTurn() settles one write's doubts when its
 * report comes in turn. proven(), takeAll() and forget() empty a tag or everything and answer how
 * many reports went. count_ stays equal to the entries held, and a tag holding none is erased.
 */
#include "EchoDoubts.h"

#include <algorithm>

qsizetype EchoDoubts::add(const QString &tag, const QString &text, Arrival arrival, quint64 write)
{
    // A repeated report for the same write adds to that doubt's count and newest arrival only. It
    // keeps the doubt's first text and adds no entry.
    const auto found_tag = tags.try_emplace(tag).first;
    auto [found, created] = found_tag->second.doubts.try_emplace(write);
    if (created)
        found->second.text = text;
    found->second.note(arrival);
    // Only a new entry can pass the bound. trim() then drops the tag's doubt of lowest stamp,
    // which may be the one just made, and answers its reports: 4 reports answer 4, and count_ is
    // back at the bound.
    if (!created || ++count_ <= maxEntries_)
        return 0;
    return trim(found_tag, true);
}

qsizetype EchoDoubts::hold(const QString &tag, const QString &text, Arrival arrival)
{
    const auto found_tag = tags.try_emplace(tag).first;
    found_tag->second.outside.push_back(Outside{text, arrival});
    // Past the bound, the tag's earliest held value goes, one report.
    if (++count_ <= maxEntries_)
        return 0;
    return trim(found_tag, false);
}

qsizetype EchoDoubts::trim(Tags::iterator found, bool doubt)
{
    Held &held = found->second;
    qsizetype reports = 1;
    if (doubt) {
        reports = held.doubts.begin()->second.reports;
        held.doubts.erase(held.doubts.begin());
    } else {
        held.outside.pop_front();
    }
    --count_;
    // A tag left with nothing is erased, so no empty entry stays behind.
    if (held.empty())
        tags.erase(found);
    return reports;
}

qsizetype EchoDoubts::reportedInTurn(const QString &tag, quint64 write, std::optional<quint64> next, bool older)
{
    const auto found_tag = tags.find(tag);
    if (found_tag == tags.end())
        return 0;
    Held &held = found_tag->second;
    if (!older) {
        // Not older: only the doubt of write is touched, and anything else held for the tag stays.
        const auto found = held.doubts.find(write);
        if (found == held.doubts.end())
            return 0;
        Doubt doubt = std::move(found->second);
        held.doubts.erase(found);
        --count_;
        if (next) {
            // Moving to next leaves count_ where it was: one entry went and at most one is made. A
            // doubt already at next takes the reports.
            auto [moved, created] = held.doubts.try_emplace(*next);
            if (created) {
                moved->second.text = doubt.text;
                ++count_;
            }
            moved->second.take(doubt);
            return 0;
        }
        // No later write of this text: the doubt becomes one held value at its newest report, and
        // the other reports are let go, so 3 reports answer 2.
        return hold(tag, doubt.text, doubt.newest) + doubt.reports - 1;
    }
    std::optional<Doubt> moving;
    if (next) {
        const auto found = held.doubts.find(write);
        if (found != held.doubts.end())
            moving = std::move(found->second);
    }
    // With 2 held values, doubts at 5 (3 reports) and 7 (1 report), write 5 and next 9, 3 reports
    // are let go. The tag keeps one doubt at 9 with the 3 reports.
    qsizetype let_go = qsizetype(held.outside.size());
    for (const auto &[stamp, doubt] : held.doubts)
        let_go += moving && stamp == write ? 0 : doubt.reports;
    // Every entry of the tag leaves count_ here; the moved doubt is counted again below.
    count_ -= qsizetype(held.outside.size() + held.doubts.size());
    if (!moving) {
        tags.erase(found_tag);
        return let_go;
    }
    held.outside.clear();
    held.doubts.clear();
    Doubt &moved = held.doubts[*next];
    moved.text = moving->text;
    moved.take(*moving);
    ++count_;
    return let_go;
}

std::vector<EchoDoubts::Settled> EchoDoubts::proven(quint64 stamp, const MayEcho &may_echo)
{
    std::vector<Settled> settled;
    for (auto &[tag, held] : tags) {
        for (auto &[write, doubt] : held.doubts) {
            // A write after the proved stamp has not echoed yet, so its doubt is another client's
            // value with all its reports.
            if (write > stamp) {
                settled.push_back(Settled{tag, std::move(doubt.text), doubt.newest, false, doubt.reports, false, write});
                continue;
            }
            // Of the reports, as many as writes that may have echoed them may be echoes.
            const qsizetype echoes = may_echo(tag, doubt.text, write, doubt.reports);
            // 3 reports and 1 possible echo give a value of 2 reports marked withEcho; 3 reports
            // and 3 possible echoes give an echo.
            const bool outside = doubt.reports > echoes;
            settled.push_back(Settled{tag, std::move(doubt.text), doubt.newest, !outside,
                                      outside ? doubt.reports - echoes : doubt.reports, outside && echoes > 0, write});
        }
        for (Outside &value : held.outside)
            settled.push_back(Settled{tag, std::move(value.text), value.arrival, false, 1});
    }
    byArrival(settled);
    // The texts were moved out, so everything is cleared once settled is built.
    clear();
    return settled;
}

std::vector<EchoDoubts::Settled> EchoDoubts::takeAll()
{
    // Every doubt as if taken for a write after the proof.
    return proven(0, MayEcho());
}

void EchoDoubts::byArrival(std::vector<Settled> &settled)
{
    // The sort is stable, so entries of equal origin keep their order: a tag's doubts by stamp,
    // then its held values.
    std::stable_sort(settled.begin(), settled.end(),
                     [](const Settled &a, const Settled &b) { return a.arrival.provenance.origin < b.arrival.provenance.origin; });
}

void EchoDoubts::Doubt::note(Arrival arrival)
{
    // The first report always sets newest. Later ones replace it only with a strictly later
    // origin, so a tie keeps the earlier one.
    if (reports++ == 0 || arrival.provenance.origin > newest.provenance.origin)
        newest = arrival;
}

void EchoDoubts::Doubt::take(const Doubt &other)
{
    // A doubt just made, with no reports, takes the other's newest as it is.
    if (reports == 0 || other.newest.provenance.origin > newest.provenance.origin)
        newest = other.newest;
    reports += other.reports;
}

qsizetype EchoDoubts::forget(const QString &tag)
{
    const auto found = tags.find(tag);
    if (found == tags.end())
        return 0;
    // Counts reports, not entries: each held value is one report, and each doubt adds its own
    // count.
    qsizetype reports = qsizetype(found->second.outside.size());
    for (const auto &[write, doubt] : found->second.doubts)
        reports += doubt.reports;
    count_ -= qsizetype(found->second.outside.size() + found->second.doubts.size());
    tags.erase(found);
    return reports;
}

void EchoDoubts::clear()
{
    tags.clear();
    count_ = 0;
}
