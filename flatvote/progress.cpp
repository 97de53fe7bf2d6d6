/*
 * Stores plane-search snapshots in a ProgressState and reads them back field by field under its
 * mutex. The callback built here forwards each snapshot and turns the cancel flag into the
 * extraction's go-on answer.
 */
#include "flatvote/progress.hpp"

namespace flatvote {

void ProgressState::reset(std::int64_t total) {
    reset_core(total);
    std::lock_guard<std::mutex> lock(mutex);
    stage = "Idle";
    planes_found = 0;
    // Every point counts as active until the first snapshot says otherwise.
    active_points_remaining = total;
    current_best_support = 0;
}

void ProgressState::publish(const FlatvoteRuntime& snap) {
    set_done(static_cast<std::int64_t>(snap.done));
    std::lock_guard<std::mutex> lock(mutex);
    stage = snap.stage;
    planes_found = static_cast<std::int64_t>(snap.planes_found);
    active_points_remaining = static_cast<std::int64_t>(snap.active_points_remaining);
    current_best_support = static_cast<std::int64_t>(snap.current_best_support);
}

std::string ProgressState::read_stage() {
    std::lock_guard<std::mutex> lock(mutex);
    return stage;
}

std::int64_t ProgressState::read_planes_found() {
    std::lock_guard<std::mutex> lock(mutex);
    return planes_found;
}

std::int64_t ProgressState::read_active_points_remaining() {
    std::lock_guard<std::mutex> lock(mutex);
    return active_points_remaining;
}

std::int64_t ProgressState::read_current_best_support() {
    std::lock_guard<std::mutex> lock(mutex);
    return current_best_support;
}

PlaneProgressCallback make_report_plane_progress(ProgressState* progress) {
    return [progress](const FlatvoteRuntime& snap) {
        // Without a progress object, the extraction is never told to stop and runs to its end.
        if (progress == nullptr) return true;
        progress->publish(snap);
        // done carries the assigned-point count, so a finished run is forced to total even when
        // some points stay unassigned.
        if (snap.finished) progress->set_done(progress->total());
        return !progress->cancelled();
    };
}

}  // namespace flatvote
