#include "EchoDoubts.h"

#include <algorithm>

qsizetype EchoDoubts::add(const QString &tag, const QString &text, quint64 arrival, quint64 write)
{
    const auto found_tag = tags.try_emplace(tag).first;
    Writes &writes = found_tag->second;
    auto [found, created] = writes.try_emplace(write);
    if (created)
        found->second.text = text;
    found->second.note(arrival);
    if (!created || ++count_ <= maxWrites_)
        return 0;
    // The tag's oldest write in doubt goes (it has one at least: this one).
    const qsizetype reports = writes.begin()->second.reports;
    writes.erase(writes.begin());
    --count_;
    if (writes.empty())
        tags.erase(found_tag);
    return reports;
}

std::optional<EchoDoubts::Settled> EchoDoubts::reportedInTurn(const QString &tag, quint64 write,
                                                               std::optional<quint64> next)
{
    const auto found_tag = tags.find(tag);
    if (found_tag == tags.end())
        return std::nullopt;
    Writes &writes = found_tag->second;
    const auto found = writes.find(write);
    if (found == writes.end())
        return std::nullopt;
    Doubt doubt = std::move(found->second);
    writes.erase(found);
    --count_;
    std::optional<Settled> settled;
    if (next) {
        auto [moved, created] = writes.try_emplace(*next);
        if (created) {
            moved->second.text = doubt.text;
            ++count_;
        }
        moved->second.take(doubt);
    } else {
        // The report in its turn is newer than all of them.
        settled = Settled{std::move(doubt.text), doubt.newestBut(0)};
    }
    if (writes.empty())
        tags.erase(found_tag);
    return settled;
}

bool EchoDoubts::doubted(const QString &tag, quint64 write) const
{
    const auto found = tags.find(tag);
    return found != tags.end() && found->second.count(write) != 0;
}

std::vector<EchoDoubts::SettledOf> EchoDoubts::proven(quint64 stamp, const MayEcho &may_echo)
{
    std::vector<SettledOf> others;
    for (auto &[tag, writes] : tags) {
        for (auto &[write, doubt] : writes) {
            if (write > stamp) {
                others.push_back(SettledOf{tag, Settled{std::move(doubt.text), doubt.newestBut(0)}});
                continue;
            }
            // Of the reports, as many as writes that may have echoed them may be echoes; the
            // newest of the rest is no later than that place.
            const qsizetype echoes = may_echo(tag, doubt.text, write, doubt.reports);
            if (doubt.reports > echoes)
                others.push_back(SettledOf{tag, Settled{std::move(doubt.text), doubt.newestBut(echoes)}});
        }
    }
    std::sort(others.begin(), others.end(),
              [](const SettledOf &a, const SettledOf &b) { return a.doubt.arrival < b.doubt.arrival; });
    clear();
    return others;
}

void EchoDoubts::Doubt::note(quint64 arrival)
{
    if (reports++ == 0 || arrival < oldest)
        oldest = arrival;
    quint64 place = arrival;
    for (quint64 &kept : newest) {
        if (place > kept)
            std::swap(place, kept);
    }
}

void EchoDoubts::Doubt::take(const Doubt &other)
{
    const qsizetype reports_before = reports;
    for (const quint64 place : other.newest) {
        if (place != 0)
            note(place);
    }
    oldest = reports_before == 0 ? other.oldest : qMin(oldest, other.oldest);
    reports = reports_before + other.reports;
}

void EchoDoubts::forget(const QString &tag)
{
    const auto found = tags.find(tag);
    if (found == tags.end())
        return;
    count_ -= qsizetype(found->second.size());
    tags.erase(found);
}

void EchoDoubts::clear()
{
    tags.clear();
    count_ = 0;
}
