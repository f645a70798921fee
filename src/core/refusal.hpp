// Why a create function refuses its arguments, in one sentence for the caller
// who chose them: the parameter, its value and the valid range. Each core's
// <prefix>_check holds its rules once; its create runs the same check.
#pragma once
#include <cstdarg>
#include <cstdio>

namespace vx {

struct refusal_t {
    char text[256] = {};  // empty: nothing refused
};

// Writes the sentence into `why` when one is asked for, and returns false, so
// a rule reads `if (bad) return refuse(why, "...", ...);`.
[[gnu::format(printf, 2, 3)]] inline bool refuse(refusal_t* why, const char* format, ...) {
    if (why != nullptr) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(why->text, sizeof why->text, format, args);
        va_end(args);
    }
    return false;
}

}  // namespace vx
