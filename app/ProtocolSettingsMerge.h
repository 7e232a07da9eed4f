// Writes a few settings keys into a running connection without replacing the rest of its
// data: the keys are merged into the connection's current data on the connection's own
// thread, so whatever the connection wrote since the caller last read it (runner state,
// values, status) stays.
// Thread: call from any thread; the merge runs on the connection's thread.
#pragma once

#include <QFuture>
#include <QVariantMap>
#include <memory>

class ProtocolIf;

// Inserts or replaces each key of values in the connection's settings and applies the data
// (a connected connection reconnects). The future finishes once applied, or cancelled when
// the connection is gone first.
QFuture<void> mergeProtocolSettings(const std::shared_ptr<ProtocolIf> &protocol, const QVariantMap &values);
