#include "flatvote/ransac.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/random_draw.hpp"
#include "common/squared_norm.hpp"
#include "flatvote/active_set.hpp"
#include "flatvote/connectivity.hpp"
#include "flatvote/iteration_limit.hpp"
#include "flatvote/plane_fit.hpp"

namespace flatvote {

namespace {

// Dot products keep the left-to-right float order ((x + y) + z).
inline float dot(const Point3f& a, const Point3f& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

struct Candidate {
    Point3f normal;
    float offset;
};

// Settings that stay fixed for the whole run.
struct RunSettings {
    float epsilon;
    float cos_threshold;
    std::uint64_t min_points;
    std::uint64_t max_iterations;
    float probability;
};

// Turns three sampled points into a candidate plane; false for a wasted
// sample (collinear or coincident points, or a point whose normal disagrees).
bool candidate_from_sample(const ActiveSet& active, std::size_t a, std::size_t b, std::size_t c,
                           float cos_threshold, Candidate& out) {
    if (a == b || c == a || c == b) return false;
    const Point3f p1 = active.point(a);
    const Point3f p2 = active.point(b);
    const Point3f p3 = active.point(c);
    const Point3f u{p2.x - p1.x, p2.y - p1.y, p2.z - p1.z};
    const Point3f v{p3.x - p1.x, p3.y - p1.y, p3.z - p1.z};
    Point3f n{u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
    const float len = std::sqrt(squared_norm(n.x, n.y, n.z));
    if (len < 1e-8f) return false;
    n = Point3f{n.x / len, n.y / len, n.z / len};
    if (std::fabs(dot(n, active.normal(a))) < cos_threshold) return false;
    if (std::fabs(dot(n, active.normal(b))) < cos_threshold) return false;
    if (std::fabs(dot(n, active.normal(c))) < cos_threshold) return false;
    const Point3f centre{(p3.x + (p1.x + p2.x)) / 3.0f, (p3.y + (p1.y + p2.y)) / 3.0f,
                         (p3.z + (p1.z + p2.z)) / 3.0f};
    out = Candidate{n, dot(n, centre)};
    return true;
}

// Writes the active positions of the candidate's inliers to `out` (room for
// every active point plus kInlierSlack) in ascending order and returns their
// count. The tests
// of a block are evaluated branch-free so that the compiler can vectorise
// them; the compaction that follows writes unconditionally and advances the
// cursor only past inliers.
constexpr std::size_t kInlierSlack = 8;

std::size_t collect_inliers(const ActiveSet& active, const Candidate& cand, float epsilon, float cos_threshold,
                            std::uint64_t* out) {
    constexpr std::size_t kBlock = 512;
    const std::size_t total = active.size();
    const float cx = cand.normal.x;
    const float cy = cand.normal.y;
    const float cz = cand.normal.z;
    const float offset = cand.offset;
    const float* xs = active.x.data();
    const float* ys = active.y.data();
    const float* zs = active.z.data();
    const float* nxs = active.nx.data();
    const float* nys = active.ny.data();
    const float* nzs = active.nz.data();
    unsigned char pass[kBlock];
    std::size_t count = 0;
    for (std::size_t base = 0; base < total; base += kBlock) {
        const std::size_t m = std::min(kBlock, total - base);
        const float* bx = xs + base;
        const float* by = ys + base;
        const float* bz = zs + base;
        const float* bnx = nxs + base;
        const float* bny = nys + base;
        const float* bnz = nzs + base;
        for (std::size_t j = 0; j < m; ++j) {
            const float dist = ((cx * bx[j] + cy * by[j]) + cz * bz[j]) - offset;
            const float agree = (cx * bnx[j] + cy * bny[j]) + cz * bnz[j];
            pass[j] = static_cast<unsigned char>((std::fabs(dist) <= epsilon) & (std::fabs(agree) >= cos_threshold));
        }
        // Eight flags at a time, so that runs without inliers are skipped.
        const std::size_t padded = (m + 7) & ~std::size_t(7);
        for (std::size_t j = m; j < padded; ++j) pass[j] = 0;
        for (std::size_t j = 0; j < padded; j += 8) {
            std::uint64_t word;
            std::memcpy(&word, pass + j, sizeof word);
            if (word == 0) continue;
            for (std::size_t t = j; t < j + 8; ++t) {
                out[count] = base + t;
                count += pass[t];
            }
        }
    }
    return count;
}

std::string searching_text(std::size_t planes) { return "Searching plane " + std::to_string(planes + 1) + "..."; }

FlatvoteRuntime search_snapshot(std::size_t planes, std::uint64_t active, std::uint64_t support,
                                std::uint64_t assigned) {
    return FlatvoteRuntime{searching_text(planes), planes, active, support, assigned, false};
}

// The inlier lists of one plane search: positions in the active set. The
// candidate list and the best list trade buffers on every improvement.
struct InlierBuffers {
    std::unique_ptr<std::uint64_t[]> candidate;
    std::unique_ptr<std::uint64_t[]> best;
    std::size_t best_count = 0;

    explicit InlierBuffers(std::size_t capacity)
        : candidate(new std::uint64_t[capacity + kInlierSlack]), best(new std::uint64_t[capacity + kInlierSlack]) {}
};

enum class SearchEnd { Finished, Cancelled };

// Samples candidate planes for one plane search until the adaptive or the
// hard iteration limit stops it; the best inliers end up in `buffers`.
SearchEnd search_plane(const ActiveSet& active, const RunSettings& run, std::mt19937& gen, std::size_t planes,
                       std::uint64_t assigned, const PlaneProgressCallback& report, InlierBuffers& buffers) {
    const std::uint64_t count = active.size();
    buffers.best_count = 0;
    std::uint64_t it = 0;
    std::uint64_t limit = run.max_iterations;
    for (;;) {
        if (it >= limit && buffers.best_count >= run.min_points) break;
        ++it;
        const std::size_t a = draw_position(gen, count);
        const std::size_t b = draw_position(gen, count);
        const std::size_t c = draw_position(gen, count);
        Candidate cand;
        if (candidate_from_sample(active, a, b, c, run.cos_threshold, cand)) {
            const std::size_t found =
                collect_inliers(active, cand, run.epsilon, run.cos_threshold, buffers.candidate.get());
            if (found > buffers.best_count) {
                std::swap(buffers.candidate, buffers.best);
                buffers.best_count = found;
                limit = std::min(adaptive_iteration_limit(found, count, run.probability), run.max_iterations);
                if (!report(search_snapshot(planes, count, found, assigned))) return SearchEnd::Cancelled;
            } else if (it % 100 == 0) {
                if (!report(search_snapshot(planes, count, buffers.best_count, assigned))) return SearchEnd::Cancelled;
            }
        }
        if (it >= run.max_iterations) break;
    }
    return SearchEnd::Finished;
}

}  // namespace

SegmentationResult extract_planes(const PointCloud& cloud, const PointCloudKDTree& tree,
                                  const FlatvoteParams& params, const PlaneProgressCallback& report) {
    const std::size_t n = cloud.pts.size();
    if (cloud.normals.size() != n) throw std::invalid_argument("extract_planes needs one normal per point");

    SegmentationResult result;
    result.labels.assign(n, -1);
    std::mt19937 gen(params.seed);
    RunSettings run;
    run.epsilon = params.epsilon;
    run.cos_threshold = std::cos(params.normal_threshold_deg * 0.017453292f);
    // A sample needs three distinct active points; the call clamps min_points
    // to at least 3 already, this keeps direct callers from drawing from an
    // empty active list.
    run.min_points = std::max<std::uint64_t>(params.min_points, 3);
    run.max_iterations = params.max_iterations_per_plane;
    run.probability = params.probability;
    const float cluster_radius = params.cluster_epsilon > 0.0f ? params.cluster_epsilon : params.epsilon;

    ActiveSet active;
    ActiveSet spare;
    active.assign_all(cloud);
    std::uint64_t assigned = 0;

    if (!report(FlatvoteRuntime{"Searching plane 1...", 0, n, 0, 0, false})) {
        result.cancelled = true;
        return result;
    }

    InlierBuffers buffers(n);
    std::vector<std::uint64_t> best_rows;
    ComponentSearch components(tree);
    for (;;) {
        if (active.size() < run.min_points) break;
        const std::size_t planes = result.planes.size();
        if (search_plane(active, run, gen, planes, assigned, report, buffers) == SearchEnd::Cancelled) {
            result.cancelled = true;
            return result;
        }
        if (buffers.best_count < run.min_points) break;

        best_rows.resize(buffers.best_count);
        for (std::size_t k = 0; k < buffers.best_count; ++k) best_rows[k] = active.rows[buffers.best[k]];
        std::vector<std::uint64_t> component = components.largest(best_rows, cluster_radius);
        if (component.size() < run.min_points) break;
        PlaneFit fit;
        if (!refit_plane(cloud.pts, component, fit)) break;

        const auto label = static_cast<std::int32_t>(planes);
        for (std::uint64_t q : component) result.labels[q] = label;
        active.keep_unlabelled(result.labels, active.size() - component.size(), spare);
        assigned += component.size();
        DetectedPlane plane;
        plane.centroid = fit.centroid;
        plane.normal = fit.normal;
        plane.d = fit.d;
        plane.indices = std::move(component);
        result.planes.push_back(std::move(plane));

        const std::size_t accepted = result.planes.size();
        const std::string text = "planes=" + std::to_string(accepted) + " | remaining=" + std::to_string(active.size());
        if (!report(FlatvoteRuntime{text, accepted, active.size(), 0, assigned, false})) {
            result.cancelled = true;
            return result;
        }
    }
    report(FlatvoteRuntime{"Done", result.planes.size(), active.size(), 0, assigned, true});
    return result;
}

}  // namespace flatvote
