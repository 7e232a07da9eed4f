// What a value the peer reported is to a connection's tag (see ValueOrder::report).
// Plain value type.
#pragma once

#include <vector>

#include "CatchUp.h"
#include "ValueProvenance.h"

struct ReportVerdict
{
    enum Kind {
        Unchanged, // nothing to announce (the tag's value, held back, or overtaken)
        Stale,     // a stale echo: the tag keeps its newer value (see rewrite)
        New,       // announce it: the tag takes it
    } kind = Unchanged;
    // New: the value's record: an echo's is its write's (place, sender, arrival); a value of
    // the peer's own has no sender, and origin 0 when it takes a new place.
    ValueProvenance provenance;
    // Stale: no later write is on its way, so the peer is to be given the tag's value again.
    bool rewrite = false;
    // The report is a value of the peer's own (another client's) that the tag holds now:
    // taken, or its text already.
    bool peersOwn = false;
    // The report is a value of the peer's own (another client's), whatever became of it:
    // taken, its text already, held back or overtaken; never an echo of the connection's own
    // writes, nor a report in doubt. Set where the peer forwards in order (BrokerOrder,
    // MarkedOrder).
    bool peersValue = false;
    // In order: reports in doubt let go unsettled at the bound (each possibly another client's
    // value): to be counted as lost at most.
    qsizetype letGo = 0;
    // Values the report showed older than a value of the tag (other clients' values held
    // back, a value of the peer's that arose before the tag's): to be counted as overtaken.
    qsizetype overtaken = 0;
    // In order: the stamp (ValueOrder::writeCount) of the write the report was taken for in
    // its own turn (0: none, or the report is in doubt).
    quint64 echoed = 0;
    // In order: what the connection does next, after the report (values it let go held back).
    std::vector<CatchUp> steps;

    static ReportVerdict newValue(ValueProvenance provenance)
    {
        ReportVerdict verdict;
        verdict.kind = New;
        verdict.provenance = std::move(provenance);
        return verdict;
    }
    static ReportVerdict stale(bool rewrite)
    {
        ReportVerdict verdict;
        verdict.kind = Stale;
        verdict.rewrite = rewrite;
        return verdict;
    }
};
