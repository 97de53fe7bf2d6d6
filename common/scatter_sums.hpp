#pragma once
// The six distinct entries of a symmetric 3x3 scatter matrix, each a float32
// sum that adds one offset's products after another in the order given.

struct ScatterSums {
    float xx = 0.0f;
    float xy = 0.0f;
    float xz = 0.0f;
    float yy = 0.0f;
    float yz = 0.0f;
    float zz = 0.0f;

    void add(float dx, float dy, float dz) {
        xx += dx * dx;
        xy += dx * dy;
        xz += dx * dz;
        yy += dy * dy;
        yz += dy * dz;
        zz += dz * dz;
    }
};
