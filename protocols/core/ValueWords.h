// How a value text is read wherever a peer takes a number or a bit, so that every connection
// type takes the same texts: a Modbus coil or register and an OPC UA node alike.
// Thread: pure functions, callable from any thread.
#pragma once

#include <QString>
#include <optional>

namespace ValueWords {

// A decimal integer: an optional sign and decimal digits, nothing else (no blanks, no
// fraction, no exponent, no other base). Nothing for any other text or one outside the
// signed 64-bit range.
std::optional<qlonglong> decimalInteger(const QString &text);
// decimalInteger for the unsigned 64-bit range: an optional "+" and decimal digits.
std::optional<qulonglong> decimalUnsigned(const QString &text);
// A bit: "true" or "false" in any letter case, or a decimal integer that is 0 or 1. Nothing
// for any other text ("on", "yes", "2", " 1" with its blank).
std::optional<bool> bit(const QString &text);

} // namespace ValueWords
