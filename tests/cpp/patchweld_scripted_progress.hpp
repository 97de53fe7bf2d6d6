#pragma once
// A progress object for the merge run that a test scripts: it publishes into
// a real PatchweldProgressState, raises the cancel flag from the
// `cancel_from`-th call of cancelled() on (0: never; 1 = the geometry check,
// 2 = the contact scan at point 0, ...) and records every stage text.

#include <cstdint>
#include <string>
#include <vector>

#include "patchweld/progress.hpp"

struct ScriptedProgress {
    patchweld::PatchweldProgressState state;
    int cancel_from = 0;
    int polls = 0;
    std::vector<std::string> stages;

    void reset(std::int64_t total) { state.reset(total); }
    void publish_stage(std::int64_t k, const char* text) {
        state.publish_stage(k, text);
        stages.push_back(text);
    }
    bool cancelled() {
        ++polls;
        if (cancel_from > 0 && polls >= cancel_from) state.request_cancel();
        return state.cancelled();
    }
};
