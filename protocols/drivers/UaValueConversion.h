// The value an OPC UA client writes for a routed text, by the node's data type: the rule is
// that of the built-in type the library encodes the data type as (found by the data type's
// node id; a type derived from a built-in one, such as Duration from Double, travels as its
// base), the same type the client reads the node's values as. A text the type cannot hold is
// refused, never written as something else (0 or false would overwrite the node with a value
// nobody sent): an integer type (SByte, Byte, Int16, UInt16, Int32, UInt32, Int64, UInt64)
// takes a decimal integer within its own range (an optional sign, nothing else: no fraction,
// no exponent); Float and Double take a finite number as the C locale writes it ("2.5",
// "1e2") that the type represents (ValueWords::singleReal and doubleReal: not "nan" or
// "inf", nor a number that rounds beyond the type's range or, not being zero, to zero:
// "1e39" or "1e-50" for a Float, "1e309" or "1e-400" for a Double);
// Boolean takes the words of a Modbus coil (ValueWords::bit). Blanks around a number or a
// bit are ignored; String (and the subtypes the library encodes as strings) and ByteString
// take any text as it is. Other types (DateTime, structures, enumerations, types the library
// does not know or encodes as opaque bytes) have no rule.
// Thread: pure functions, callable from any thread.
#pragma once

#include <QString>

#include "OpcUaOwned.h"

class UaValueConversion
{
public:
    enum class Outcome {
        Converted,   // value holds what to write
        Invalid,     // the type cannot hold the text
        Unsupported, // no rule for the type
    };

    // The value for text to a node whose data type the library describes as type (nullptr:
    // a type it does not know), in the built-in type the data type travels as.
    static Outcome convert(const QString &text, const UA_DataType *type, OpcUaVariant &value);
};
