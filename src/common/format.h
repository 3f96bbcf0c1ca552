// Number texts shared by log lines and error messages.
#pragma once

#include <string>

namespace bm {

// The default ("%v") text of a 64-bit float: the shortest digits that read
// back to the same value, in positional form unless the decimal exponent is
// below -4 or at least 6, then as "1.5e+06" / "1e-05".  Examples: "0",
// "0.5", "-3", "123456", "1e+06", "+Inf", "NaN".
std::string FormatFloat(double v);

}  // namespace bm
