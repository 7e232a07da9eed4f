// One thing a connection does so that its tag and its peer end on the same value, after the
// peer passed writes whose echoes did not come, after a reconnect, or when a report settles
// what was held back (see the in-order rules, MarkedOrder and BrokerOrder).
// Plain value type.
#pragma once

#include <QString>

#include "ValueProvenance.h"

struct CatchUp
{
    enum Kind {
        // The tag takes value at its place: the echo of the write made for the sender, or
        // (sender empty) another client's value, routed on like any.
        Take,
        Resend,  // value is written to the peer again for the sender, keeping its place
        Rewrite, // the tag's value is written to the peer again
        Skip,    // count values of the tag the order skipped: counted as overtaken
    } kind = Rewrite;
    QString tag;
    QString value;
    ValueProvenance provenance; // Take, Resend: the value's place, sender and arrival
    qsizetype count = 0;        // Skip
    // Take of a value kept at a reconnect that may have been an echo of the connection's own
    // write, its earlier echoes dropped (the text rule cannot tell): to be counted and told.
    bool doubtful = false;
};
