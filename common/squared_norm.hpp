#pragma once
// The squared length of (dx, dy, dz), an offset between two points or a
// vector, summed (dx² + dy²) + dz² as the KD-tree's L2 metric sums it. Every
// radius test, squared distance and vector length takes it from here, so that
// they all round alike; the vector lanes of the shared walks have their
// overload, in the same order, in group_walk.inc.

inline float squared_norm(float dx, float dy, float dz) { return (dx * dx + dy * dy) + dz * dz; }
