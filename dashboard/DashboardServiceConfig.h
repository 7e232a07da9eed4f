// Settings of the hosted dashboard service and of the local resource compiler, handed to
// the generator by value. The base address and the compiler path are application settings;
// the bearer token is never part of this record (it travels with each call) and never logged.
#pragma once

#include <QString>

struct DashboardServiceConfig
{
    // Scheme and host of the service, without a trailing slash.
    QString baseUrl;
    // Resource compiler chosen by the user; empty to search for it.
    QString rccProgram;
    int requestTimeoutMs = 30000;
    int rccStartTimeoutMs = 5000;
    int rccFinishTimeoutMs = 30000;
    // Upper bound of an asset-generation reply body.
    qint64 maxReplyBytes = 8 * 1024 * 1024;
};
