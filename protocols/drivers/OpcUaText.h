// Text forms of open62541 values for the OPC UA server: status code names for log
// entries and the text that a value written by a client becomes.
// Thread: pure functions, callable from any thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <open62541/types.h>

#include "OpcUaOwned.h"

// The stack's symbolic name of a status code (e.g. "BadTypeMismatch"); empty when the
// stack gives none.
QString statusCodeText(UA_StatusCode code);

// The text of a value written to a tag variable, by the built-in type of a scalar:
// Boolean "true"/"false", integers in decimal, Float as its shortest text that reads back
// as the same float (ValueWords::singleRealText; 8 significant digits would not always), Double
// with 17 significant digits (general format), String as UTF-8, ByteString as Base64. Arrays,
// empty variants and every other type give empty text.
QString variantText(const UA_Variant &value);

// A String that views the bytes of utf8 without copying them; valid while utf8 lives
// unchanged. For handing text to calls that copy it (e.g. UA_Variant_setScalarCopy).
UA_String stringView(const QByteArray &utf8);

// Reads a node id in the standard text form only: "ns=<n>;i=<number>", "ns=<n>;s=<text>",
// "ns=<n>;g=<guid>", "ns=<n>;b=<base64>", each also without "ns=<n>;" (namespace 0).
// Blanks around the whole text are ignored. False, with node_id null, for anything else:
// blank text, unknown or upper-case prefixes, a namespace or number out of range, an
// empty identifier, a malformed guid or base64 text.
bool parseStandardNodeId(const QString &text, OpcUaNodeId &node_id);
