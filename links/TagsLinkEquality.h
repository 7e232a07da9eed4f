// Equality of connection data as the links editor's save uses it to skip connections
// that did not change: names, options, links and settings count; values, time stamps,
// script flags, status and apply flag do not. Pure functions, any thread.
#pragma once

#include <QMap>
#include <QVariantMap>

#include "ProtocolData.h"

bool variantMapsEqual(const QVariantMap &a, const QVariantMap &b);
bool tagLinksEqual(const QMap<QString, LinkData> &a, const QMap<QString, LinkData> &b);
bool tagLinkConfigsEqual(const QMap<QString, TagData> &a, const QMap<QString, TagData> &b);
// Tags and settings equal.
bool protocolLinkDataEqual(const ProtocolData &a, const ProtocolData &b);
