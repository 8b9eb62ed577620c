// A double written in fixed notation with exactly three decimals ("0.052", "12.000"),
// rounded exactly (half to even on the double's binary value), as printf("%.3f") writes it
// in the C locale. It reads no locale and needs no floating-point to_chars, which Apple's
// libc++ offers only from macOS 13.4. A pure function; it never fails.
#pragma once

#include <string>

namespace tun_connectivity {

// "inf", "nan" and a leading "-" (also on -0.0 and a negative NaN) as printf writes them.
std::string three_decimals(double value);

}  // namespace tun_connectivity
