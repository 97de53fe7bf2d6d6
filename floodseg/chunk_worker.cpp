#include "floodseg/chunk_worker.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <new>
#include <optional>
#include <random>

#include "common/malloc_heaps.hpp"
#include "common/physical_memory.hpp"
#include "common/random_draw.hpp"
#include "floodseg/chunk_attach.hpp"
#include "floodseg/chunk_grid.hpp"
#include "floodseg/geometry.hpp"
#include "floodseg/leftovers.hpp"
#include "floodseg/neighbour_cache.hpp"
#include "floodseg/region_growth.hpp"
#include "floodseg/subset_pool.hpp"
#include "floodseg/voxel_components.hpp"

namespace floodseg {

FailureWindow::FailureWindow(std::uint64_t window) : size_(window) {
    if (window > physical_memory_bytes()) throw std::bad_alloc();
}

void FailureWindow::push(bool failed) {
    const std::uint8_t o = failed ? 1 : 0;
    if (fill_ < size_) {
        slots_.push_back(o);
        failures_ += o;
        ++fill_;
        return;
    }
    failures_ = failures_ + o - slots_[write_];
    slots_[write_] = o;
    write_ = (write_ + 1) % size_;
}

float FailureWindow::rate() const {
    if (fill_ == 0) return 0.0f;
    return static_cast<float>(failures_) / static_cast<float>(fill_);
}

bool growth_should_stop(const FailureWindow& window, float threshold, std::uint64_t consecutive_failures) {
    if (!window.full()) return false;
    if (window.rate() >= threshold) return true;
    return consecutive_failures >= window.fill();
}

void write_attempt_line(std::ostream& out, std::uint64_t consecutive_failures, float rate, float threshold,
                        std::uint64_t regions, std::uint64_t remaining) {
    out << "Region attempts: failed=" << consecutive_failures << "\trolling_fail_rate=";
    // Whatever its sign bit, a NaN threshold prints as "nan".
    if (std::isnan(rate)) out << "nan"; else out << rate;
    out << "/";
    if (std::isnan(threshold)) out << "nan"; else out << threshold;
    out << "\tregions=" << regions << "\tremaining=" << remaining;
}

namespace {

static_assert(PointCloud::kNoTreePosition == SubsetPool::kNoPlace, "rows outside the tree have no place");

// Mean plane distance of the members over epsilon, against the limit.
bool passes_mean_distance(const Region& region, const std::vector<Point3f>& pts, const FloodsegParams& p) {
    float sum = 0.0f;
    for (std::size_t m : region.members) sum += plane_distance(pts[m], region);
    const float ratio = sum / static_cast<float>(region.members.size()) / std::max(p.epsilon, 1e-8f);
    return ratio <= p.epsilon_multiplier_average;
}

class Worker {
public:
    Worker(const ChunkRun& run, std::uint64_t c, std::optional<std::uint32_t> fixed_seed)
        : c_(c), normals_(run.normals), cloud_(run.cloud), chunk_(run.chunks[static_cast<std::size_t>(c)]),
          tree_(run.tree), flat_(run.flat), p_(run.params), cache_budget_(run.cache_budget),
          window_(run.params.failrate_window), fixed_seed_(fixed_seed) {}

    // Steps up to the stored result; returns the result to store.
    ChunkResult run(ProgressState* progress) {
        // The growth and the leftover passes all query at radius epsilon
        // around points of the cloud; exact queries can share kept lists,
        // whose leaves the growth tests against availability by tree position.
        // Every set of the worker is sized to its working set: the pool by
        // the halo's own positions, marks by tree position over the halo's span
        // or, where that is wide, in sparse blocks.
        if (p_.search_radius_approx == 0.0f && &cloud_ == &tree_.dataset &&
            cloud_.tree_positions.size() == cloud_.pts.size()) {
            cache_.emplace(tree_, p_.epsilon, cache_budget_);
            scratch_.cache = &*cache_;
            scratch_.flat = flat_;
            remaining_ = SubsetPool(chunk_.halo, cloud_.tree_positions.data());
        } else {
            remaining_ = SubsetPool(chunk_.halo);
        }
        const ChunkProgressCallback report = make_report_chunk_progress(progress, c_);
        cos_alpha_ = std::cos(p_.alpha);

        while (!remaining_.empty()) {
            if (growth_should_stop(window_, p_.failrate_threshold, consecutive_failures_)) break;
            attempt(report);
        }
        report(snapshot(true));

        IndexSet leftovers = remaining_.release();
        ChunkResult out;
        out.point_region = attach_chunk_leftovers(cloud_, tree_, p_, regions_, leftovers, cache());
        out.regions = std::move(regions_);
        out.leftovers = std::move(leftovers);
        return out;
    }

    // Where the local reassignment takes its neighbour lists from: the
    // growth's own where it kept them, otherwise lists of its own within the
    // run's budget.
    NeighbourSource neighbour_source() {
        return cache_ ? NeighbourSource::kept_in(*cache_) : NeighbourSource::within(cache_budget_);
    }

private:
    NeighbourCache* cache() { return cache_ ? &*cache_ : nullptr; }

    Point3f normal_of(std::size_t i) const { return normals_[i]; }

    FloodsegRuntime snapshot(bool done) const {
        FloodsegRuntime s;
        s.attempts = attempts_;
        s.rolling_fail_rate = window_.rate();
        s.failrate_threshold = p_.failrate_threshold;
        s.remaining = remaining_.size();
        s.regions = regions_.size();
        s.done = done;
        return s;
    }

    std::size_t draw_seed() {
        if (!generator_) {
            if (fixed_seed_) {
                generator_.emplace(*fixed_seed_);
            } else {
                std::random_device device;
                generator_.emplace(static_cast<std::mt19937::result_type>(device()));
            }
        }
        const std::uint64_t k = draw_position(*generator_, remaining_.size());
        return remaining_.take_at(static_cast<std::size_t>(k));
    }

    // Grows from one seed; returns whether the attempt succeeded.
    bool grow_and_judge(std::size_t seed) {
        auto normal = [this](std::size_t i) { return normal_of(i); };
        Region region =
            grow_region(cloud_, tree_, p_, cos_alpha_, seed, remaining_, true, normal, scratch_);
        if (region.members.size() < p_.tau) {
            for (std::size_t m : region.members) remaining_.insert(m);
            return false;
        }
        if (!p_.perform_cca) {
            const bool ok = passes_mean_distance(region, cloud_.pts, p_);
            regions_.push_back(std::move(region));
            return ok;
        }
        std::vector<IndexSet> components =
            voxel_connected_components(cloud_.pts, std::move(region.members), p_.epsilon);
        bool succeeded = false;
        for (IndexSet& component : components) {
            if (component.size() < p_.tau) {
                for (std::size_t m : component) remaining_.insert(m);
                continue;
            }
            Region part;
            part.members = std::move(component);
            fit_region_plane(part, cloud_.pts);
            // Once one component has passed, the rest are kept untested.
            if (!succeeded) succeeded = passes_mean_distance(part, cloud_.pts, p_);
            regions_.push_back(std::move(part));
        }
        return succeeded;
    }

    void attempt(const ChunkProgressCallback& report) {
        const std::size_t seed = draw_seed();
        ++attempts_;
        // A seed that fails the gate stays out of every set for good.
        const bool gated = !seed_passes_gating(seed, cloud_, tree_, p_, scratch_.offsets, scratch_.neighbours);
        const bool failed = gated || !grow_and_judge(seed);
        consecutive_failures_ = failed ? consecutive_failures_ + 1 : 0;
        window_.push(failed);
        report(snapshot(false));
        if (p_.verbose && !gated) {
            write_attempt_line(std::cout, consecutive_failures_, window_.rate(), p_.failrate_threshold,
                               regions_.size(), remaining_.size());
            std::cout << '\n' << std::flush;
        }
    }

    std::uint64_t c_;
    const std::vector<Point3f>& normals_;
    const PointCloud& cloud_;
    const Chunk& chunk_;
    const PointCloudKDTree& tree_;
    const FlatKdTree* flat_;
    const FloodsegParams& p_;
    CacheBudget& cache_budget_;

    SubsetPool remaining_;
    std::vector<Region> regions_;
    FailureWindow window_;
    std::uint64_t attempts_ = 0;
    std::uint64_t consecutive_failures_ = 0;
    float cos_alpha_ = 1.0f;
    std::optional<std::uint32_t> fixed_seed_;
    std::optional<std::mt19937> generator_;
    GrowthScratch scratch_;
    std::optional<NeighbourCache> cache_;
};

}  // namespace

void sort_positions(std::vector<std::uint32_t>& keys) {
    if (keys.size() < 1024) {
        std::sort(keys.begin(), keys.end());
        return;
    }
    // Least significant digit first, 11 bits a pass: three passes cover 32
    // bits and leave the result in `keys`.
    constexpr unsigned kDigitBits = 11;
    constexpr std::size_t kDigits = std::size_t(1) << kDigitBits;
    std::vector<std::uint32_t> buffer(keys.size());
    std::vector<std::size_t> starts(kDigits + 1);
    for (unsigned shift = 0; shift < 32; shift += kDigitBits) {
        std::fill(starts.begin(), starts.end(), 0);
        for (std::uint32_t k : keys) ++starts[((k >> shift) & (kDigits - 1)) + 1];
        for (std::size_t d = 1; d <= kDigits; ++d) starts[d] += starts[d - 1];
        for (std::uint32_t k : keys) buffer[starts[(k >> shift) & (kDigits - 1)]++] = k;
        keys.swap(buffer);
    }
}

bool stage3_line_due(std::uint64_t n, std::uint64_t total) {
    const std::uint64_t step = total / 10 > 0 ? total / 10 : 1;
    return n == 1 || n == total || n % step == 0;
}

void estimate_core_normals(const PointCloud& cloud, const PointCloudKDTree& tree, float epsilon,
                           const std::vector<std::uint64_t>& core, std::vector<Point3f>& normals) {
    // The core's tree points in the tree's leaf order: read off a bit per tree
    // position for a core of at least 1/64 of the cloud (so at most 8 bytes a
    // core point), from the sorted positions otherwise; either way memory
    // follows the core, not the cloud. Points kept out of the tree
    // (non-finite) find no neighbours and keep the (0, 0, 1) they start with.
    const std::size_t places = cloud.tree_rows.size();
    std::vector<std::uint32_t> rows;
    rows.reserve(core.size());
    if (core.size() * 64 >= places) {
        std::vector<std::uint64_t> marked((places + 63) / 64, 0);
        for (std::uint64_t r : core) {
            const std::uint32_t pos = cloud.tree_positions[static_cast<std::size_t>(r)];
            if (pos != PointCloud::kNoTreePosition) marked[pos >> 6] |= std::uint64_t(1) << (pos & 63);
        }
        for (std::size_t w = 0; w < marked.size(); ++w)
            for (std::uint64_t bits = marked[w]; bits != 0; bits &= bits - 1)
                rows.push_back(cloud.tree_rows[w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits))]);
    } else {
        std::vector<std::uint32_t> positions;
        positions.reserve(core.size());
        for (std::uint64_t r : core) {
            const std::uint32_t pos = cloud.tree_positions[static_cast<std::size_t>(r)];
            if (pos != PointCloud::kNoTreePosition) positions.push_back(pos);
        }
        sort_positions(positions);
        for (std::uint32_t pos : positions) rows.push_back(cloud.tree_rows[pos]);
    }
    estimate_point_normals(
        tree, cloud, epsilon, rows, [](std::size_t) { return true; },
        [&normals](std::size_t i, const Point3f& normal) { normals[i] = normal; });
}

void chunk_worker(std::uint64_t c, const ChunkRun& run) {
    try {
        const std::size_t slot_index = static_cast<std::size_t>(c);
        {
            std::optional<std::uint32_t> seed;
            if (run.chunk_seed) seed = run.chunk_seed(c);
            Worker worker(run, c, seed);
            ChunkResult& slot = run.results[slot_index];
            slot = worker.run(run.progress);
            if (run.local_reassign_enabled)
                reassign_leftovers(run.cloud, run.tree, run.params,
                                   RegionAssignment{slot.point_region, slot.leftovers, slot.regions}, nullptr,
                                   worker.neighbour_source());
        }
        const std::uint64_t total = run.chunks.size();
        const std::uint64_t n = run.finished.fetch_add(1) + 1;
        if (memory_release_due(n, total, malloc_heap_limit())) release_free_memory();
        if (stage3_line_due(n, total)) {
            std::lock_guard<std::mutex> lock(run.stdout_mutex);
            std::cout << "[floodseg] Stage 3/6: segmented chunks " << n << "/" << total << '\n' << std::flush;
        }
        if (run.progress != nullptr) run.progress->mark_chunk_finished(slot_index);
    } catch (...) {
        run.first_error.keep_current();
    }
}

}  // namespace floodseg
