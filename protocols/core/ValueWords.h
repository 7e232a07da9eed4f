// How a value text is read wherever a peer takes a number or a bit, so that every connection
// type takes the same texts: a Modbus coil or register and an OPC UA node alike; and how a
// single-precision number read from a peer is worded.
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
// A finite number as the C locale writes it ("2.5", "-1e2", ".5", "+3"; no blanks, no other
// base, not "nan" or "inf"), rounded to the nearest value of the type (ties to even). One
// rule for both types: a number the type cannot represent is nothing, whether it rounds
// beyond the type's range (to infinity: "1e39" for a float, "1e309" for a double) or, not
// being zero, to zero ("1e-50" for a float, "1e-400" for a double). A number that rounds to
// a subnormal value is that value ("1e-45" for a float).
std::optional<float> singleReal(const QString &text);
std::optional<double> doubleReal(const QString &text);
// A float worded with the fewest digits that read back as the same float ("3.4028235e+38",
// "0.1"), in the form Qt gives a double (QString::number, 'g', shortest: "123456790" for
// 123456792; a negative zero is "0"): not the text of the float widened to double
// ("3.4028234663852886e+38", "0.10000000149011612").
QString singleRealText(float value);

} // namespace ValueWords
