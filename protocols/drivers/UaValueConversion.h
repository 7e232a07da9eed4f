// The value an OPC UA client writes for a routed text, by the node's data type: the rule is
// the first whose word the type's name contains ("String", "Int", "Float" or "Double",
// "Boolean"), and the value has the node's own built-in type. A text the type cannot hold is
// refused, never written as something else (0 or false would overwrite the node with a value
// nobody sent): an integer type takes a decimal integer within its own range (an optional
// sign, nothing else: no fraction, no exponent); Float and Double take a number as the
// C locale writes it ("2.5", "1e2", "-inf"), a Float one within its range; Boolean takes the
// words of a Modbus coil (ValueWords::bit). Blanks around a number or a bit are ignored;
// strings are written as they are.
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
        Unsupported, // no rule for the type's name
    };

    // The value for text to a node whose data type has this name and, when it is built in,
    // this type (nullptr: none, read as Int32 by the integer rule).
    static Outcome convert(const QString &text, const QString &type_name, const UA_DataType *type,
                           OpcUaVariant &value);
};
