#pragma once
// The clamp rules of the parameter readers.

// Keeps only values above the bound; smaller values and NaN become the bound.
inline float clamp_at_least(float v, float bound) { return v > bound ? v : bound; }

// Moves out-of-range values to the nearer bound; NaN stays as it is.
inline float clamp_within(float v, float lo, float hi) {
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}
