// Shortest digits of each float; each dialect only decides where the point and the exponent go.
#include "codec/float_text.hpp"

#include "codec/digits.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace velmora::codec {
namespace {

// value = 0.d1d2...dn * 10^point (with the sign apart).
struct Digits {
  // Holds the significand's decimal digits, with no point or sign. A 64-bit significand has at
  // most 20 digits, so 32 bytes is enough.
  char digits[32];
  int count = 0;
  // Where the decimal point sits, counted from the left of `digits`. For 12.5 the digits are
  // "125", count is 3 and point is 2.
  int point = 0;
  bool negative = false;
};

// The shortest digits come straight from the float's bits (Dragonbox, as the formatting library
// ships it), not from a formatted text read back.
template <class F>
Digits shortest_digits(F value) {
  Digits d;
  // signbit is also set for -0.0, so negative zero keeps its minus sign in every dialect.
  if (std::signbit(value)) {
    d.negative = true;
    value = -value;
  }
  // Zero is given as the single digit "0" with point 1, so each formatter prints it as 0.0 without
  // calling Dragonbox.
  if (value == 0) {
    d.digits[0] = '0';
    d.count = 1;
    d.point = 1;
    return d;
  }
  const auto decimal = fmt::detail::dragonbox::to_decimal(value);
  d.count = detail::digit_count(decimal.significand);
  detail::write_digits(d.digits, decimal.significand, d.count);
  // Dragonbox gives significand * 10^exponent. For 0.015 that is 15 * 10^-3, with count 2, so
  // point = -3 + 2 = -1, which is 0.15 * 10^-1.
  d.point = decimal.exponent + d.count;
  return d;
}

enum class ExponentSign { Always, NegativeOnly };

// The plain range is decided by the caller's limits on the point position.
std::size_t format_shortest(char* out, const Digits& d, int max_point, int min_point, ExponentSign sign) {
  char* o = out;
  if (d.negative) *o++ = '-';
  const int n = d.count;
  const int kk = d.point;
  // k counts the zeros that fall between the last digit and the point. It is negative when the
  // point lies inside or before the digits.
  const int k = kk - n;
  // Integral value in the plain range: the digits, then k zeros, then ".0". Digits "15" with point
  // 3 give k = 1 and "150.0".
  if (0 <= k && kk <= max_point) {
    std::memcpy(o, d.digits, n);
    o += n;
    for (int i = 0; i < k; ++i) *o++ = '0';
    *o++ = '.';
    *o++ = '0';
  } else if (0 < kk && kk <= max_point) {
    // The point falls inside the digits: "125" with point 2 gives "12.5".
    std::memcpy(o, d.digits, kk);
    o += kk;
    *o++ = '.';
    std::memcpy(o, d.digits + kk, n - kk);
    o += n - kk;
  } else if (min_point < kk && kk <= 0) {
    *o++ = '0';
    *o++ = '.';
    // Magnitude below 1 with the point above min_point: "0.", then -point zeros, then the digits.
    // Digits "15" with point -1 give "0.015".
    for (int i = 0; i < -kk; ++i) *o++ = '0';
    std::memcpy(o, d.digits, n);
    o += n;
  } else {
    *o++ = d.digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, d.digits + 1, n - 1);
      o += n - 1;
    }
    *o++ = 'e';
    int e = kk - 1;
    if (e < 0) {
      *o++ = '-';
      e = -e;
    } else if (sign == ExponentSign::Always) {
      *o++ = '+';
    }
    // A float's decimal exponent has at most three digits, so the 8-byte bound on to_chars is
    // never reached.
    auto r = std::to_chars(o, o + 8, e);
    o = r.ptr;
  }
  return static_cast<std::size_t>(o - out);
}

template <class F>
std::string debug_text(F value) {
  // Non-finite values are named here because shortest_digits is only called on finite ones.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  Digits d = shortest_digits(value);
  F mag = std::fabs(value);
  // The choice is made on the magnitude, not on the point, and zero is left out so that it prints
  // as 0.0.
  bool exponential = value != 0 && (mag < F(1e-4) || mag >= F(1e16));
  char buf[400];
  char* o = buf;
  if (d.negative) *o++ = '-';
  if (exponential) {
    *o++ = d.digits[0];
    if (d.count > 1) {
      *o++ = '.';
      std::memcpy(o, d.digits + 1, d.count - 1);
      o += d.count - 1;
    }
    *o++ = 'e';
    // The exponent is point - 1 with no plus sign: digits "15" with point -4 give "1.5e-5".
    o = std::to_chars(o, o + 8, d.point - 1).ptr;
  } else if (d.point <= 0) {
    *o++ = '0';
    *o++ = '.';
    // Plain magnitudes below 1 reach at least 1e-4 here. Digits "15" with point -3 give "0." +
    // "000" + "15" = 0.00015.
    for (int i = 0; i < -d.point; ++i) *o++ = '0';
    std::memcpy(o, d.digits, d.count);
    o += d.count;
  } else {
    // Positions past the last digit are filled with zeros: digits "15" with point 3 give "150",
    // then ".0".
    for (int i = 0; i < d.point; ++i) *o++ = i < d.count ? d.digits[i] : '0';
    *o++ = '.';
    if (d.count > d.point) {
      std::memcpy(o, d.digits + d.point, d.count - d.point);
      o += d.count - d.point;
    } else {
      *o++ = '0';
    }
  }
  return std::string(buf, o);
}

}  // namespace

namespace {

// Integral values below 2^digits (weights such as 1.0 and 0.0 most of all): every integer there is
// a float of its own, so its digits are the shortest text.
template <class F, int Digits>
bool write_small_integral(char*& o, F value) {
  constexpr F kLimit = static_cast<F>(std::uint64_t{1} << Digits);
  // The negated `<` also rejects NaN and infinities, since any comparison with NaN is false and
  // infinity is never below the limit.
  if (!(std::fabs(value) < kLimit) || value != std::trunc(value)) return false;
  // -0.0 passes the integral test and is written as "-0.0".
  if (std::signbit(value)) *o++ = '-';
  o = detail::write_unsigned(o, static_cast<std::uint64_t>(std::fabs(value)));
  *o++ = '.';
  *o++ = '0';
  return true;
}

}  // namespace

std::size_t write_json_float(char* out, float value) {
  char* o = out;
  // For float the limit is 2^24, the range in which every integer is a float of its own.
  if (write_small_integral<float, 24>(o, value)) return static_cast<std::size_t>(o - out);
  // Magnitudes in [1e-6, 1) (weights, probabilities) are written in place: "0.", zeros, digits.
  const float magnitude = std::fabs(value);
  // Fast path for small fractions: Dragonbox's digits are placed after "0." and zero padding,
  // without going through a Digits record.
  if (magnitude < 1.0f && magnitude >= 1e-6f) {
    const auto decimal = fmt::detail::dragonbox::to_decimal(magnitude);
    const int count = detail::digit_count(decimal.significand);
    // zeros is the number of zeros between the point and the first digit. 0.25f gives significand
    // 25, exponent -2, count 2, zeros 0, so "0.25". 1e-6f gives significand 1, exponent -6, count
    // 1, zeros 5.
    const int zeros = -(decimal.exponent + count);
    if (zeros >= 0 && zeros < 6) {
      if (value < 0) *o++ = '-';
      // Copies "0." and then `zeros` zeros from the literal. zeros is at most 5, so the copy stays
      // within its 8 bytes.
      std::memcpy(o, "0.000000", 2 + static_cast<std::size_t>(zeros));
      o += 2 + zeros;
      detail::write_digits(o, decimal.significand, count);
      return static_cast<std::size_t>(o + count - out);
    }
  }
  // Floats are written plainly for points from -5 up to 13, and exponentially beyond that: 1e20f
  // gives "1e+20" and 1e-7f gives "1e-7".
  return format_shortest(out, shortest_digits(value), 13, -6, ExponentSign::Always);
}

std::size_t write_json_float(char* out, double value) {
  char* o = out;
  if (write_small_integral<double, 53>(o, value)) return static_cast<std::size_t>(o - out);
  // Doubles are written plainly for points from -4 up to 16. Integral doubles below 2^53 never get
  // here.
  return format_shortest(out, shortest_digits(value), 16, -5, ExponentSign::Always);
}

std::string json_float_text(float value) {
  // JSON has no token for NaN or infinity, so these are written as null.
  if (!std::isfinite(value)) return "null";
  char buf[64];
  return std::string(buf, write_json_float(buf, value));
}

std::string json_float_text(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  return std::string(buf, write_json_float(buf, value));
}

std::string debug_float_text(float value) { return debug_text(value); }
std::string debug_float_text(double value) { return debug_text(value); }

// The same limits as the double JSON form, but NaN and the infinities are named, and a positive
// exponent has no plus sign ("1e20").
std::string reader_float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  return std::string(buf, format_shortest(buf, shortest_digits(value), 16, -5, ExponentSign::NegativeOnly));
}

std::string three_decimal_text(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // float to double is exact, so %.3f rounds the float's own binary value rather than a decimal
  // text of it.
  int n = std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(value));
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace velmora::codec
