#pragma once
// The offsets p - q of a radius neighbourhood, gathered straight from the
// KD-tree in the order an exact unsorted radius query lists its results, and
// the scatter matrix offsets^T * offsets summed in exactly the order Eigen's
// dense product uses for a k x 3 table.

#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "common/point_cloud.hpp"

namespace flatvote {

// Offsets of one neighbourhood, one array per axis; entries [0, size()).
// The arrays only grow, to at most twice the largest neighbourhood plus one
// leaf, so a scratch instance holds at most about 24 bytes per cloud point.
class OffsetColumns {
public:
    std::size_t size() const { return count_; }
    const float* x() const { return x_.data(); }
    const float* y() const { return y_.data(); }
    const float* z() const { return z_.data(); }

    void clear() { count_ = 0; }
    void push(float dx, float dy, float dz) {
        reserve_more(1);
        x_[count_] = dx;
        y_[count_] = dy;
        z_[count_] = dz;
        ++count_;
    }

    // Room for `extra` more entries past size(), so that they may be written
    // through the raw pointers below before the count is advanced.
    void reserve_more(std::size_t extra) {
        const std::size_t need = count_ + extra;
        if (need <= x_.size()) return;
        const std::size_t grown = std::max(need, 2 * x_.size());
        x_.resize(grown);
        y_.resize(grown);
        z_.resize(grown);
    }
    float* x_slots() { return x_.data(); }
    float* y_slots() { return y_.data(); }
    float* z_slots() { return z_.data(); }
    void set_size(std::size_t count) { count_ = count; }

private:
    std::vector<float> x_, y_, z_;
    std::size_t count_ = 0;
};

// Replaces `out` with p - q for every tree point p whose squared distance to
// `q` is below `radius_value`, in the order radius_neighbors_into(tree, q,
// radius_value, 0, false, ...) lists them.
void collect_radius_offsets(const PointCloudKDTree& tree, const Point3f& q, float radius_value,
                            OffsetColumns& out);

// Equal, bit for bit, to `m.transpose() * m` for the k x 3 Eigen::MatrixXf m
// whose columns are the offsets' x, y and z.
Eigen::Matrix3f offset_scatter(const OffsetColumns& offsets);

}  // namespace flatvote
