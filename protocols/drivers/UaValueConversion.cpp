#include "UaValueConversion.h"

#include <cmath>
#include <limits>
#include <optional>

#include "OpcUaText.h"
#include "ValueWords.h"

namespace {
using Outcome = UaValueConversion::Outcome;

// The text as a number within T's range, in the node's own integer type.
template <typename T>
Outcome setInteger(OpcUaVariant &value, const UA_DataType *type, const QString &text)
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
    UA_Variant_setScalarCopy(value.get(), &*scalar, type);
    return Outcome::Converted;
}
} // namespace

UaValueConversion::Outcome UaValueConversion::convert(const QString &text, const QString &type_name,
                                                      const UA_DataType *type, OpcUaVariant &value)
{
    value.reset();
    if (type_name.contains(QLatin1String("String"))) {
        const QByteArray utf8 = text.toUtf8();
        const UA_String view = stringView(utf8);
        const bool bytes = type && type->typeKind == UA_DATATYPEKIND_BYTESTRING;
        UA_Variant_setScalarCopy(value.get(), &view, &UA_TYPES[bytes ? UA_TYPES_BYTESTRING : UA_TYPES_STRING]);
        return Outcome::Converted;
    }
    const QString trimmed = text.trimmed();
    if (type_name.contains(QLatin1String("Int"))) {
        switch (type ? UA_DataTypeKind(type->typeKind) : UA_DATATYPEKIND_INT32) {
        case UA_DATATYPEKIND_INT16: return setInteger<UA_Int16>(value, type, trimmed);
        case UA_DATATYPEKIND_UINT16: return setInteger<UA_UInt16>(value, type, trimmed);
        case UA_DATATYPEKIND_UINT32: return setInteger<UA_UInt32>(value, type, trimmed);
        case UA_DATATYPEKIND_INT64: return setInteger<UA_Int64>(value, type, trimmed);
        case UA_DATATYPEKIND_UINT64: return setInteger<UA_UInt64>(value, type, trimmed);
        default: return setInteger<UA_Int32>(value, &UA_TYPES[UA_TYPES_INT32], trimmed);
        }
    }
    if (type_name.contains(QLatin1String("Float")) || type_name.contains(QLatin1String("Double"))) {
        bool ok = false;
        const double number = trimmed.toDouble(&ok);
        if (!ok)
            return Outcome::Invalid;
        if (type && type->typeKind == UA_DATATYPEKIND_FLOAT) {
            if (std::isfinite(number) && std::fabs(number) > double(std::numeric_limits<UA_Float>::max()))
                return Outcome::Invalid;
            const UA_Float scalar = UA_Float(number);
            UA_Variant_setScalarCopy(value.get(), &scalar, &UA_TYPES[UA_TYPES_FLOAT]);
        } else {
            UA_Variant_setScalarCopy(value.get(), &number, &UA_TYPES[UA_TYPES_DOUBLE]);
        }
        return Outcome::Converted;
    }
    if (type_name.contains(QLatin1String("Boolean"))) {
        const std::optional<bool> bit = ValueWords::bit(trimmed);
        if (!bit)
            return Outcome::Invalid;
        const UA_Boolean flag = *bit;
        UA_Variant_setScalarCopy(value.get(), &flag, &UA_TYPES[UA_TYPES_BOOLEAN]);
        return Outcome::Converted;
    }
    return Outcome::Unsupported;
}
