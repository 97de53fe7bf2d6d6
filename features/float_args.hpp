#pragma once
// Narrowing of float arguments, which Python hands over as doubles.

#include <cmath>
#include <limits>

namespace features {

// The float32 nearest to d (ties to even), infinities for magnitudes that
// round beyond FLT_MAX. A plain cast of such a magnitude would be undefined.
inline float narrow_to_float(double d) {
    constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
    if (!(std::fabs(d) > kMax)) return static_cast<float>(d);
    // FLT_MAX has an odd significand and an ulp of 2^104: from FLT_MAX + 2^103
    // on, the nearest-even value is infinity.
    const double halfway = kMax + std::ldexp(1.0, 103);
    const float magnitude =
        std::fabs(d) < halfway ? std::numeric_limits<float>::max() : std::numeric_limits<float>::infinity();
    return d < 0.0 ? -magnitude : magnitude;
}

}  // namespace features
