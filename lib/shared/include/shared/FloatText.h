#pragma once

#include <string>

namespace shared {

// Both forms use the shortest digit sequence that reads back as the same 32-bit float.

// Plain decimal without exponent and without a fraction for whole numbers ("94", "0.5",
// "0.0000001"); "inf", "-inf" and "NaN" for values that are not finite. Used in log lines and
// in the text form of progress records.
std::string float_to_text(float value);

// A JSON number: plain decimal for ordinary magnitudes (1e-5 up to below 1e16), an exponent
// beyond them ("1e-7", "3.4028235e38"); whole numbers carry ".0" ("0.0", "1.0"); a value that
// is not finite is written as null.
std::string float_to_json(float value);

}  // namespace shared
