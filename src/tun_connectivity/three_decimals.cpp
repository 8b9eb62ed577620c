#include "tun_connectivity/three_decimals.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

namespace tun_connectivity {

namespace {

constexpr int kSignificandBits = 53;

// The decimal digits of significand * 2^shift, for the integers a double can be (up to
// about 2^1024): base 10^9 limbs, least significant first.
std::string integer_digits(std::uint64_t significand, int shift) {
    constexpr std::uint32_t kBase = 1'000'000'000;
    std::vector<std::uint32_t> limbs{static_cast<std::uint32_t>(significand % kBase),
                                     static_cast<std::uint32_t>(significand / kBase % kBase),
                                     static_cast<std::uint32_t>(significand / kBase / kBase)};
    while (shift > 0) {
        const int step = shift < 29 ? shift : 29;  // keeps limb * 2^step inside 64 bits
        std::uint64_t carry = 0;
        for (auto& limb : limbs) {
            const std::uint64_t product = (std::uint64_t{limb} << step) + carry;
            limb = static_cast<std::uint32_t>(product % kBase);
            carry = product / kBase;
        }
        while (carry > 0) {
            limbs.push_back(static_cast<std::uint32_t>(carry % kBase));
            carry /= kBase;
        }
        shift -= step;
    }
    while (limbs.size() > 1 && limbs.back() == 0) limbs.pop_back();
    std::string digits = std::to_string(limbs.back());
    for (auto limb = limbs.rbegin() + 1; limb != limbs.rend(); ++limb) {
        const std::string part = std::to_string(*limb);
        digits.append(9 - part.size(), '0');
        digits += part;
    }
    return digits;
}

}  // namespace

std::string three_decimals(double value) {
    std::string text;
    if (std::signbit(value)) {
        text += '-';
        value = -value;
    }
    if (std::isnan(value)) return text + "nan";
    if (std::isinf(value)) return text + "inf";

    // value = significand * 2^shift exactly, with a significand of at most 53 bits.
    int exponent = 0;
    const double fraction = std::frexp(value, &exponent);
    const auto significand = static_cast<std::uint64_t>(std::ldexp(fraction, kSignificandBits));
    const int shift = exponent - kSignificandBits;
    if (shift >= 0) return text + integer_digits(significand, shift) + ".000";

    const int bits = -shift;  // binary digits after the point
    std::uint64_t whole = 0;
    std::uint64_t thousandths = 0;
    // Beyond 63 bits the value is below 2^-10 and rounds to 0.000 (no tie is possible).
    if (bits < 64) {
        const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
        whole = significand >> bits;
        // Below 2^53 * 1000, so inside 64 bits.
        const std::uint64_t scaled = (significand & mask) * 1000;
        thousandths = scaled >> bits;
        const std::uint64_t rest = scaled & mask;
        const std::uint64_t half = std::uint64_t{1} << (bits - 1);
        if (rest > half || (rest == half && thousandths % 2 == 1)) ++thousandths;
        if (thousandths == 1000) {
            ++whole;
            thousandths = 0;
        }
    }
    text += std::to_string(whole);
    text += '.';
    text += static_cast<char>('0' + thousandths / 100);
    text += static_cast<char>('0' + thousandths / 10 % 10);
    text += static_cast<char>('0' + thousandths % 10);
    return text;
}

}  // namespace tun_connectivity
