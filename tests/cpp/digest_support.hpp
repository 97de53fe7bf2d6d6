#pragma once
// What the digest tests share: a 64-bit FNV-1a digest, a fixed-seed float
// source for building clouds, and the switch that makes the tests print the
// table rows of what they compute instead of comparing (CLOUDSEG_PRINT_DIGESTS).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/point_cloud.hpp"

namespace digest_support {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

inline bool print_mode() { return std::getenv("CLOUDSEG_PRINT_DIGESTS") != nullptr; }

// A digest as the table rows spell it: 0x + 16 hex digits + ull.
inline std::string hex(std::uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%016llxull", static_cast<unsigned long long>(v));
    return buf;
}

struct Fnv1a {
    std::uint64_t h = 14695981039346656037ull;

    void bytes(const void* data, std::size_t n) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < n; ++i) {
            h ^= p[i];
            h *= 1099511628211ull;
        }
    }
    template <class T>
    void value(const T& v) {
        bytes(&v, sizeof v);
    }
    template <class T>
    void values(const std::vector<T>& v) {
        value<std::uint64_t>(v.size());
        if (!v.empty()) bytes(v.data(), v.size() * sizeof(T));
    }
    void text(const std::string& s) {
        value<std::uint64_t>(s.size());
        bytes(s.data(), s.size());
    }
    void point(const Point3f& p) {
        value(p.x);
        value(p.y);
        value(p.z);
    }
};

// Floats from a fixed-seed mt19937, drawn bit by bit so that they do not
// depend on the standard library's distributions.
class Draw {
public:
    explicit Draw(std::uint32_t seed) : g_(seed) {}
    float unit() { return static_cast<float>(g_() >> 8) * (1.0f / 16777216.0f); }
    float range(float lo, float hi) { return lo + (hi - lo) * unit(); }
    // Roughly Gaussian noise of the given spread (sum of four uniforms).
    float noise(float spread) { return ((unit() + unit()) + (unit() + unit()) - 2.0f) * spread; }
    std::size_t index(std::size_t n) { return static_cast<std::size_t>(g_() % n); }

private:
    std::mt19937 g_;
};

// Points on the faces of the box [lo, hi] (the bottom face skipped when
// `open_bottom`), about `density` per square unit, noise across each face.
// With `normals`, each point also gets a normal that is noisy, unnormalised
// and flipped one time in five (drawn after the point, so clouds without
// normals draw less).
inline void add_box(Draw& d, Point3f lo, Point3f hi, float density, float noise, bool open_bottom,
                    std::vector<Point3f>& pts, std::vector<Point3f>* normals) {
    const float l[3] = {lo.x, lo.y, lo.z};
    const float h[3] = {hi.x, hi.y, hi.z};
    for (int axis = 2; axis >= 0; --axis) {
        for (int side = 0; side < 2; ++side) {
            if (open_bottom && axis == 2 && side == 0) continue;
            const int a = (axis + 1) % 3, b = (axis + 2) % 3;
            const auto n = static_cast<std::size_t>(density * (h[a] - l[a]) * (h[b] - l[b])) + 8;
            for (std::size_t i = 0; i < n; ++i) {
                float p[3];
                p[a] = d.range(l[a], h[a]);
                p[b] = d.range(l[b], h[b]);
                p[axis] = (side ? h[axis] : l[axis]) + d.noise(noise);
                pts.push_back({p[0], p[1], p[2]});
                if (normals == nullptr) continue;
                float v[3] = {d.noise(0.05f), d.noise(0.05f), d.noise(0.05f)};
                v[axis] += side ? 1.0f : -1.0f;
                const float flip = d.unit() < 0.2f ? -1.0f : 1.0f;
                normals->push_back({flip * v[0], flip * v[1], flip * v[2]});
            }
        }
    }
}

// A room of 1.0 x 0.8 x 0.6 with one box on its floor, `clutter` uniform
// points with random normals, 60 exact duplicate rows and a shuffle.
inline void add_room(Draw& d, float density, int clutter, std::vector<Point3f>& pts,
                     std::vector<Point3f>& normals) {
    add_box(d, {0.0f, 0.0f, 0.0f}, {1.0f, 0.8f, 0.6f}, density, 0.003f, false, pts, &normals);
    add_box(d, {0.55f, 0.2f, 0.0f}, {0.85f, 0.5f, 0.25f}, density, 0.003f, true, pts, &normals);
    for (int i = 0; i < clutter; ++i) {
        pts.push_back({d.range(0.0f, 1.0f), d.range(0.0f, 0.8f), d.range(0.0f, 0.6f)});
        normals.push_back({d.noise(1.0f), d.noise(1.0f), d.noise(1.0f)});
    }
    const std::size_t base = pts.size();
    for (int i = 0; i < 60; ++i) {
        const std::size_t k = d.index(base);
        pts.push_back(pts[k]);
        normals.push_back(normals[k]);
    }
    for (std::size_t i = pts.size() - 1; i > 0; --i) {
        const std::size_t j = d.index(i + 1);
        std::swap(pts[i], pts[j]);
        std::swap(normals[i], normals[j]);
    }
}

// The recorded row called `name`, or null.
template <class Row, std::size_t N>
const Row* find_by_name(const Row (&rows)[N], const std::string& name) {
    for (const Row& row : rows)
        if (name == row.name) return &row;
    return nullptr;
}

}  // namespace digest_support
