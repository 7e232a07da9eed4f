#include "OpcUaText.h"

QString statusCodeText(UA_StatusCode code)
{
    const char *name = UA_StatusCode_name(code);
    return name ? QString::fromUtf8(name) : QString();
}

namespace {
template <typename T>
T scalar(const UA_Variant &value)
{
    return *static_cast<const T *>(value.data);
}

QByteArray bytes(const UA_String &text)
{
    if (!text.data || text.length == 0)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(text.data), qsizetype(text.length));
}
} // namespace

QString variantText(const UA_Variant &value)
{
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
        return QString::number(qint64(scalar<UA_Int64>(value)));
    case UA_DATATYPEKIND_UINT64:
        return QString::number(quint64(scalar<UA_UInt64>(value)));
    case UA_DATATYPEKIND_FLOAT:
        return QString::number(double(scalar<UA_Float>(value)), 'g', 8);
    case UA_DATATYPEKIND_DOUBLE:
        return QString::number(scalar<UA_Double>(value), 'g', 17);
    case UA_DATATYPEKIND_STRING:
        return QString::fromUtf8(bytes(scalar<UA_String>(value)));
    case UA_DATATYPEKIND_BYTESTRING:
        return QString::fromLatin1(bytes(scalar<UA_ByteString>(value)).toBase64());
    default:
        return QString();
    }
}

UA_String stringView(const QByteArray &utf8)
{
    UA_String view;
    view.length = size_t(utf8.size());
    view.data = reinterpret_cast<UA_Byte *>(const_cast<char *>(utf8.constData()));
    return view;
}
