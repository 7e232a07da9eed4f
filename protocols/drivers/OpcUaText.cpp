/*
 * Turns open62541 values into text for log entries and tag writes, and reads node ids from their
 * standard text form. variantText accepts only scalars and formats each one by its built-in kind.
 * stringView lends a QByteArray's bytes to the stack without copying them. parseStandardNodeId
 * relies on that view both to parse guids and to feed the stack's copy functions, which give the
 * node id its own storage.
 */
#include "OpcUaText.h"

#include <QRegularExpression>
#include <limits>

#include "ValueWords.h"

QString statusCodeText(UA_StatusCode code)
{
    // A null name from the stack becomes an empty QString.
    const char *name = UA_StatusCode_name(code);
    return name ? QString::fromUtf8(name) : QString();
}

namespace {
template <typename T>
T scalar(const UA_Variant &value)
{
    // The caller must already have checked that the variant holds one value of type T; the pointer
    // is read with no further check.
    return *static_cast<const T *>(value.data);
}

QByteArray bytes(const UA_String &text)
{
    // A UA_String with null data or zero length gives an empty array, so its data is never read.
    if (!text.data || text.length == 0)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(text.data), qsizetype(text.length));
}
} // namespace

QString variantText(const UA_Variant &value)
{
    // A scalar has arrayLength 0 and real data; a null type or data (an empty variant) and
    // UA_EMPTY_ARRAY_SENTINEL (an empty array) fail here and give empty text.
    const bool is_scalar = value.type && value.data && value.data != UA_EMPTY_ARRAY_SENTINEL && value.arrayLength == 0;
    if (!is_scalar)
        return QString();
    switch (value.type->typeKind) {
    case UA_DATATYPEKIND_BOOLEAN:
        return scalar<UA_Boolean>(value) ? QStringLiteral("true") : QStringLiteral("false");
    case UA_DATATYPEKIND_SBYTE:
        return QString::number(scalar<UA_SByte>(value));
    case UA_DATATYPEKIND_INT16:
        return QString::number(scalar<UA_Int16>(value));
    case UA_DATATYPEKIND_INT32:
        return QString::number(scalar<UA_Int32>(value));
    case UA_DATATYPEKIND_BYTE:
        return QString::number(scalar<UA_Byte>(value));
    case UA_DATATYPEKIND_UINT16:
        return QString::number(scalar<UA_UInt16>(value));
    case UA_DATATYPEKIND_UINT32:
        return QString::number(scalar<UA_UInt32>(value));
    case UA_DATATYPEKIND_INT64:
        // The casts to Qt's 64-bit types make QString::number pick its 64-bit overload, whatever
        // the stack's typedefs are.
        return QString::number(qint64(scalar<UA_Int64>(value)));
    case UA_DATATYPEKIND_UINT64:
        return QString::number(quint64(scalar<UA_UInt64>(value)));
    case UA_DATATYPEKIND_FLOAT:
        return ValueWords::singleRealText(scalar<UA_Float>(value));
    case UA_DATATYPEKIND_DOUBLE:
        // Seventeen significant digits in 'g' format read back as the same double, e.g. 0.1
        // becomes 0.10000000000000001.
        return QString::number(scalar<UA_Double>(value), 'g', 17);
    case UA_DATATYPEKIND_STRING:
        return QString::fromUtf8(bytes(scalar<UA_String>(value)));
    case UA_DATATYPEKIND_BYTESTRING:
        // ByteString contents need not be text, so they go out as Base64.
        return QString::fromLatin1(bytes(scalar<UA_ByteString>(value)).toBase64());
    default:
        return QString();
    }
}

UA_String stringView(const QByteArray &utf8)
{
    // The view shares utf8's buffer; the const_cast only satisfies UA_String's non-const data
    // field, so callers must not write through it.
    UA_String view;
    view.length = size_t(utf8.size());
    view.data = reinterpret_cast<UA_Byte *>(const_cast<char *>(utf8.constData()));
    return view;
}

bool parseStandardNodeId(const QString &text, OpcUaNodeId &node_id)
{
    node_id.reset();
    // Group 1 is the namespace (one to five digits), group 2 the lower-case type letter, group 3 a
    // non-empty identifier; DotMatchesEverything lets a string identifier hold newlines. For
    // example, "ns=2;s=Tank.Level" gives 2, s and "Tank.Level".
    static const QRegularExpression form(QStringLiteral(R"(^(?:ns=(\d{1,5});)?([isgb])=(.+)$)"),
                                         QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = form.match(text.trimmed());
    if (!match.hasMatch())
        return false;
    uint namespace_index = 0;
    if (match.hasCaptured(1)) {
        namespace_index = match.captured(1).toUInt();
        // Five digits reach 99999, beyond UInt16's 65535, so the range is checked separately.
        if (namespace_index > std::numeric_limits<UA_UInt16>::max())
            return false;
    }
    const QString identifier = match.captured(3);
    const QByteArray utf8 = identifier.toUtf8();
    UA_NodeId &id = *node_id;
    id.namespaceIndex = UA_UInt16(namespace_index);
    switch (match.captured(2).at(0).unicode()) {
    case u'i': {
        // Only plain digits pass the pattern, yet ten of them can still exceed UInt32 (e.g.
        // 4294967296), hence the bound after it.
        static const QRegularExpression digits(QStringLiteral(R"(^\d{1,10}$)"));
        bool ok = false;
        const qulonglong number = identifier.toULongLong(&ok);
        if (!digits.match(identifier).hasMatch() || !ok || number > std::numeric_limits<UA_UInt32>::max())
            break;
        id.identifierType = UA_NODEIDTYPE_NUMERIC;
        id.identifier.numeric = UA_UInt32(number);
        return true;
    }
    case u's': {
        // utf8 lives until the function returns, so the view stays valid while UA_String_copy
        // gives the node id its own bytes.
        const UA_String view = stringView(utf8);
        id.identifierType = UA_NODEIDTYPE_STRING;
        if (UA_String_copy(&view, &id.identifier.string) != UA_STATUSCODE_GOOD)
            break;
        return true;
    }
    case u'g': {
        // The pattern fixes the 8-4-4-4-12 hex layout before UA_Guid_parse sees the text.
        static const QRegularExpression guid(
            QStringLiteral(R"(^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$)"));
        if (!guid.match(identifier).hasMatch() || UA_Guid_parse(&id.identifier.guid, stringView(utf8)) != UA_STATUSCODE_GOOD)
            break;
        id.identifierType = UA_NODEIDTYPE_GUID;
        return true;
    }
    case u'b': {
        const auto decoded = QByteArray::fromBase64Encoding(utf8, QByteArray::AbortOnBase64DecodingErrors);
        // With AbortOnBase64DecodingErrors any bad character fails the result; text that decodes
        // to no bytes is refused as an empty identifier.
        if (!decoded || decoded.decoded.isEmpty())
            break;
        const UA_ByteString view = stringView(decoded.decoded);
        id.identifierType = UA_NODEIDTYPE_BYTESTRING;
        if (UA_ByteString_copy(&view, &id.identifier.byteString) != UA_STATUSCODE_GOOD)
            break;
        return true;
    }
    default:
        break;
    }
    // Every failed case ends here, so a partly set id (e.g. its type set before a failed copy) is
    // never handed back; the caller always gets a null id.
    node_id.reset();
    return false;
}
