#pragma once
// The native object behind patchweld.Progress: the shared progress core plus
// the current stage text, guarded by the object's mutex.

#include <cstdint>
#include <mutex>
#include <string>

#include "common/progress_core.hpp"

namespace patchweld {

struct PatchweldProgressState : ProgressCore {
    std::mutex mutex;
    std::string stage = "Idle";

    void reset(std::int64_t total);
    // `done` = k (plain store), then the text under the mutex.
    void publish_stage(std::int64_t k, const char* text);
    std::string stage_text();
};

}  // namespace patchweld
