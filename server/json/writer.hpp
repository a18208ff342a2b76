// Writing JSON text and the printed form of numbers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cardtable::json {

// `text` as a JSON string with its double quotes: \" \\ \n \r \t; other bytes
// below 0x20 and < > & as \u00XX (lower-case hex); U+2028 and U+2029 as
// \u2028 and \u2029; each byte of invalid UTF-8 as \ufffd; the rest unchanged.
void appendQuoted(std::string& out, std::string_view text);

// A number as JSON (shortest form that reads back the same value): plain
// decimal when the decimal exponent is from -7 to 20, else exponent form
// ("1e+21", "1.5e-8"); values that are not finite, which JSON cannot hold,
// as null.
void appendNumber(std::string& out, double value);
// The same written at `out`, which has room for maxNumberBytes; returns the
// end of what was written.
constexpr std::size_t maxNumberBytes = 32;
char* writeNumber(char* out, double value);

// A number's printed form for the log: the fewest significant digits that
// give back the same value; exponent form ("1e+06", "1.5e-05") when the
// decimal exponent is below -4 or at least 6, plain decimal otherwise;
// negative zero prints as "-0".
void appendPrintedNumber(std::string& out, double value);
char* writePrintedNumber(char* out, double value);

}  // namespace cardtable::json
