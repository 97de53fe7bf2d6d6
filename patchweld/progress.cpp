/*
 * Stage text is written and read only under the object's mutex; the progress core's counters are
 * set first, outside that lock.
 */
#include "patchweld/progress.hpp"

namespace patchweld {

void PatchweldProgressState::reset(std::int64_t total) {
    reset_core(total);
    std::lock_guard<std::mutex> lock(mutex);
    stage = "Idle";
}

void PatchweldProgressState::publish_stage(std::int64_t k, const char* text) {
    set_done(k);
    std::lock_guard<std::mutex> lock(mutex);
    stage = text;
}

std::string PatchweldProgressState::stage_text() {
    std::lock_guard<std::mutex> lock(mutex);
    return stage;
}

}  // namespace patchweld
