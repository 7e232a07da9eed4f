// A value waiting in the SQL connection's write queue, with the publish that brought it (none
// for a value from a tag script or the disconnected buffer). Plain value type; it lives on
// the SQL connection's thread with the queue that holds it.
#pragma once

#include <QPromise>
#include <QString>
#include <memory>

#include "DroppedValues.h"
#include "SqlStoredRow.h"
#include "ValueProvenance.h"

struct SqlQueuedValue
{
    QString tag;
    QString table;
    QString value;
    // Its sender, its place in the order values arose and when it arrived at the connection,
    // kept if it goes back to the disconnected buffer, and the store's when it is stored.
    ValueProvenance provenance;
    SqlStoredRow row;
    bool numeric = false;
    double x = 0;
    std::shared_ptr<QPromise<bool>> publish;
    // The connection broke while its store's commit waited for the answer.
    bool unsure = false;
    // Why it was let go when it could not be stored: the database refused it, or it was
    // still waiting when the database was closed.
    DroppedValues::Reason loss = DroppedValues::Reason::PeerRefused;
};
