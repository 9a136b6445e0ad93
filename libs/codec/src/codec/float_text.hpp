// The float text dialects of the system, one helper each.
#pragma once

#include <cstddef>
#include <string>

namespace velmora::codec {

/// Worker JSON: the shortest text that reads back as the same float of its own width, ".0" on
/// integral values, exponent with explicit sign beyond the plain range ("1e+20", "1e-7");
/// "null" for NaN and infinities.
std::string json_float_text(float value);
std::string json_float_text(double value);

/// Writes the worker JSON text of a finite value into `out` (at least 32 bytes) and returns its
/// length; the caller writes null for non-finite values.
std::size_t write_json_float(char* out, float value);
std::size_t write_json_float(char* out, double value);

/// Diagnostic form: shortest text with at least one digit after the point (1.0, 0.5); the
/// exponential form with a lowercase e and no plus sign when the magnitude is 1e16 or more or
/// below 1e-4 and not zero (1e16, 1.5e-5); "NaN", "inf", "-inf".
std::string debug_float_text(float value);
std::string debug_float_text(double value);

/// Reader value descriptions ("floating point `1e20`"): the shortest text of a 64-bit float,
/// ".0" on integral values in the plain range, exponent without a plus sign.
std::string reader_float_text(double value);

/// Three-decimal lists: exactly three digits after the point, rounded from the exact binary
/// value with ties to even (0.500, -1.250); "NaN", "inf", "-inf".
std::string three_decimal_text(float value);

}  // namespace velmora::codec
