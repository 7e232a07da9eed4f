#include "UaValueConversion.h"

#include <limits>
#include <optional>

#include "OpcUaText.h"
#include "ValueWords.h"

namespace {
using Outcome = UaValueConversion::Outcome;

// The text as a number within T's range, written as the built-in type at index.
template <typename T>
Outcome setInteger(OpcUaVariant &value, std::size_t index, const QString &text)
{
    std::optional<T> scalar;
    if (const std::optional<qlonglong> number = ValueWords::decimalInteger(text)) {
        if (*number >= 0 ? qulonglong(*number) <= qulonglong(std::numeric_limits<T>::max())
                         : *number >= qlonglong(std::numeric_limits<T>::min()))
            scalar = T(*number);
    } else if (const std::optional<qulonglong> large = ValueWords::decimalUnsigned(text)) {
        // Beyond the signed 64-bit range: only an unsigned 64-bit type holds it.
        if (*large <= qulonglong(std::numeric_limits<T>::max()))
            scalar = T(*large);
    }
    if (!scalar)
        return Outcome::Invalid;
    UA_Variant_setScalarCopy(value.get(), &*scalar, &UA_TYPES[index]);
    return Outcome::Converted;
}

// A number the type represents (ValueWords::singleReal, ValueWords::doubleReal), written as
// the built-in type at index.
template <typename T>
Outcome setReal(OpcUaVariant &value, std::size_t index, const std::optional<T> &number)
{
    if (!number)
        return Outcome::Invalid;
    UA_Variant_setScalarCopy(value.get(), &*number, &UA_TYPES[index]);
    return Outcome::Converted;
}
} // namespace

UaValueConversion::Outcome UaValueConversion::convert(const QString &text, const UA_DataType *type,
                                                      OpcUaVariant &value)
{
    value.reset();
    if (!type)
        return Outcome::Unsupported;
    const QString trimmed = text.trimmed();
    switch (UA_DataTypeKind(type->typeKind)) {
    case UA_DATATYPEKIND_BYTESTRING:
        // The library describes some types it does not model as byte strings (Handle, Index
        // and VersionTime are UInt32 in the standard, images are not text): only ByteString
        // itself takes the text's bytes.
        if (!UA_NodeId_equal(&type->typeId, &UA_TYPES[UA_TYPES_BYTESTRING].typeId))
            return Outcome::Unsupported;
        [[fallthrough]];
    case UA_DATATYPEKIND_STRING: {
        const QByteArray utf8 = text.toUtf8();
        const UA_String view = stringView(utf8);
        const bool bytes = type->typeKind == UA_DATATYPEKIND_BYTESTRING;
        UA_Variant_setScalarCopy(value.get(), &view, &UA_TYPES[bytes ? UA_TYPES_BYTESTRING : UA_TYPES_STRING]);
        return Outcome::Converted;
    }
    case UA_DATATYPEKIND_SBYTE: return setInteger<UA_SByte>(value, UA_TYPES_SBYTE, trimmed);
    case UA_DATATYPEKIND_BYTE: return setInteger<UA_Byte>(value, UA_TYPES_BYTE, trimmed);
    case UA_DATATYPEKIND_INT16: return setInteger<UA_Int16>(value, UA_TYPES_INT16, trimmed);
    case UA_DATATYPEKIND_UINT16: return setInteger<UA_UInt16>(value, UA_TYPES_UINT16, trimmed);
    case UA_DATATYPEKIND_INT32: return setInteger<UA_Int32>(value, UA_TYPES_INT32, trimmed);
    case UA_DATATYPEKIND_UINT32: return setInteger<UA_UInt32>(value, UA_TYPES_UINT32, trimmed);
    case UA_DATATYPEKIND_INT64: return setInteger<UA_Int64>(value, UA_TYPES_INT64, trimmed);
    case UA_DATATYPEKIND_UINT64: return setInteger<UA_UInt64>(value, UA_TYPES_UINT64, trimmed);
    case UA_DATATYPEKIND_FLOAT: return setReal(value, UA_TYPES_FLOAT, ValueWords::singleReal(trimmed));
    case UA_DATATYPEKIND_DOUBLE: return setReal(value, UA_TYPES_DOUBLE, ValueWords::doubleReal(trimmed));
    case UA_DATATYPEKIND_BOOLEAN: {
        const std::optional<bool> bit = ValueWords::bit(trimmed);
        if (!bit)
            return Outcome::Invalid;
        const UA_Boolean flag = *bit;
        UA_Variant_setScalarCopy(value.get(), &flag, &UA_TYPES[UA_TYPES_BOOLEAN]);
        return Outcome::Converted;
    }
    default:
        return Outcome::Unsupported;
    }
}
