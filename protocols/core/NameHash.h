// Hash function for connection and tag names as keys of per-value tables. Qt's seeded text
// hash (the one QHash uses) takes a path on processors with AES instructions that was
// measured some thirty times slower for texts under 16 bytes (names of up to seven
// characters, as most tag names are) than for longer ones; unseeded, it takes its plain
// path at every length. Names come from the configuration, not from peers, so no
// per-process seed is needed against keys chosen to collide.
#pragma once

#include <QHash>
#include <QString>

struct NameHash
{
    size_t operator()(const QString &name) const noexcept { return qHash(name, 0); }
};
