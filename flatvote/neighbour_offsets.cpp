#include "flatvote/neighbour_offsets.hpp"

#include <algorithm>

#include <Eigen/Dense>

namespace flatvote {

namespace {

using Node = PointCloudKDTree::Node;

// The tree's own radius search, step for step (the same child order, the same
// float pruning test, the same leaf order), writing offsets instead of
// (index, distance) pairs. Every float expression is evaluated as the search
// evaluates it, so the same points pass in the same order.
class RadiusWalk {
public:
    RadiusWalk(const PointCloudKDTree& tree, const Point3f& q, float radius, OffsetColumns& out)
        : tree_(tree), radius_(radius), out_(out) {
        q_[0] = q.x;
        q_[1] = q.y;
        q_[2] = q.z;
    }

    void run() {
        float dists[3] = {0.0f, 0.0f, 0.0f};
        float mindist = 0.0f;
        for (int d = 0; d < 3; ++d) {
            if (q_[d] < tree_.root_bbox[d].low) {
                dists[d] = (q_[d] - tree_.root_bbox[d].low) * (q_[d] - tree_.root_bbox[d].low);
                mindist += dists[d];
            }
            if (q_[d] > tree_.root_bbox[d].high) {
                dists[d] = (q_[d] - tree_.root_bbox[d].high) * (q_[d] - tree_.root_bbox[d].high);
                mindist += dists[d];
            }
        }
        walk(tree_.root_node, mindist, dists);
    }

private:
    void leaf(const Node* node) {
        const std::size_t left = node->node_type.lr.left;
        const std::size_t right = node->node_type.lr.right;
        out_.reserve_more(right - left);
        // Locals, so that the stores below cannot be taken to change them.
        float* __restrict xs = out_.x_slots();
        float* __restrict ys = out_.y_slots();
        float* __restrict zs = out_.z_slots();
        const float qx = q_[0];
        const float qy = q_[1];
        const float qz = q_[2];
        const float radius = radius_;
        std::size_t count = out_.size();
        const PointCloud& data = tree_.dataset;
        const auto* acc = tree_.vAcc.data();
        // Every slot is written; the count only moves past points inside.
        for (std::size_t i = left; i < right; ++i) {
            const std::size_t idx = acc[i];
            const float dx = data.kdtree_get_pt(idx, 0) - qx;
            const float dy = data.kdtree_get_pt(idx, 1) - qy;
            const float dz = data.kdtree_get_pt(idx, 2) - qz;
            // (q - p)^2 == (p - q)^2, summed as the tree sums it.
            const float dist = (dx * dx + dy * dy) + dz * dz;
            xs[count] = dx;
            ys[count] = dy;
            zs[count] = dz;
            count += dist < radius ? 1 : 0;
        }
        out_.set_size(count);
    }

    void walk(const Node* node, float mindist, float (&dists)[3]) {
        if (node->child1 == nullptr && node->child2 == nullptr) {
            leaf(node);
            return;
        }
        const int d = static_cast<int>(node->node_type.sub.divfeat);
        const float val = q_[d];
        const float low = node->node_type.sub.divlow;
        const float high = node->node_type.sub.divhigh;
        const float diff1 = val - low;
        const float diff2 = val - high;
        const Node* best;
        const Node* other;
        float cut;
        if ((diff1 + diff2) < 0) {
            best = node->child1;
            other = node->child2;
            cut = (val - high) * (val - high);
        } else {
            best = node->child2;
            other = node->child1;
            cut = (val - low) * (val - low);
        }
        walk(best, mindist, dists);
        const float saved = dists[d];
        mindist = mindist + cut - saved;
        dists[d] = cut;
        // The tree scales by 1 + eps with eps = 0, which is exact.
        if (mindist * 1.0f <= radius_) walk(other, mindist, dists);
        dists[d] = saved;
    }

    const PointCloudKDTree& tree_;
    float q_[3];
    float radius_;
    OffsetColumns& out_;
};

// The entries of the lower triangle and the diagonal; a product of two
// columns does not depend on which one is on the left, so the upper triangle
// repeats them.
struct SixSums {
    float xx = 0.0f, xy = 0.0f, xz = 0.0f, yy = 0.0f, yz = 0.0f, zz = 0.0f;
};

Eigen::Matrix3f eigen_product(const OffsetColumns& offsets) {
    const auto k = static_cast<Eigen::Index>(offsets.size());
    Eigen::MatrixXf m(k, 3);
    for (Eigen::Index j = 0; j < k; ++j) {
        m(j, 0) = offsets.x()[j];
        m(j, 1) = offsets.y()[j];
        m(j, 2) = offsets.z()[j];
    }
    return m.transpose() * m;
}

}  // namespace

void collect_radius_offsets(const PointCloudKDTree& tree, const Point3f& q, float radius_value,
                            OffsetColumns& out) {
    out.clear();
    if (tree.dataset.kdtree_get_point_count() == 0 || tree.root_node == nullptr) return;
    RadiusWalk(tree, q, radius_value, out).run();
}

Eigen::Matrix3f offset_scatter(const OffsetColumns& offsets) {
    const std::size_t k = offsets.size();
    // Short tables take Eigen's coefficient-wise product, whose order depends
    // on its vectorisation; they are cheap, so they go through Eigen itself.
    if (k + 6 < EIGEN_GEMM_TO_COEFFBASED_THRESHOLD) return eigen_product(offsets);

    // Longer ones take Eigen's blocked product. With three result rows and
    // columns every entry falls to its one-row-by-one-column kernel: the depth
    // is cut into blocks of kc items (Eigen's own choice from the cache
    // sizes), each block's products are added one after another to a zero
    // accumulator, and each block total is then added to the entry, which
    // starts at zero.
    Eigen::Index kc = static_cast<Eigen::Index>(k);
    Eigen::Index mc = 3;
    Eigen::Index nc = 3;
    Eigen::internal::computeProductBlockingSizes<float, float, 1>(kc, mc, nc, Eigen::Index(1));
    const std::size_t block = kc > 0 ? static_cast<std::size_t>(kc) : k;

    const float* xs = offsets.x();
    const float* ys = offsets.y();
    const float* zs = offsets.z();
    SixSums total;
    for (std::size_t begin = 0; begin < k; begin += block) {
        const std::size_t end = std::min(begin + block, k);
        SixSums part;
        for (std::size_t j = begin; j < end; ++j) {
            const float dx = xs[j];
            const float dy = ys[j];
            const float dz = zs[j];
            part.xx = part.xx + dx * dx;
            part.xy = part.xy + dy * dx;
            part.xz = part.xz + dz * dx;
            part.yy = part.yy + dy * dy;
            part.yz = part.yz + dz * dy;
            part.zz = part.zz + dz * dz;
        }
        total.xx = total.xx + part.xx;
        total.xy = total.xy + part.xy;
        total.xz = total.xz + part.xz;
        total.yy = total.yy + part.yy;
        total.yz = total.yz + part.yz;
        total.zz = total.zz + part.zz;
    }
    Eigen::Matrix3f scatter;
    scatter << total.xx, total.xy, total.xz, total.xy, total.yy, total.yz, total.xz, total.yz, total.zz;
    return scatter;
}

}  // namespace flatvote
