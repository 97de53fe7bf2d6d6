#pragma once
// The native object behind features.Progress: the shared progress core and
// nothing else (no mutex, no stage text, no rows).

#include <cstdint>

#include "common/progress_core.hpp"

namespace features {

struct ProgressState : ProgressCore {
    void reset(std::int64_t total) { reset_core(total); }
};

}  // namespace features
