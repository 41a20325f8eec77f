#pragma once
// A line about an event a peer can repeat at will (a refused connection), through its throttle.

#include "platform/log.h"

#include <string_view>

namespace bm {

// Notes the event on `throttle` and logs `line` when it says so, with the count of those held
// back since it was last said.
void logThrottled(LogThrottle& throttle, std::string_view line,
                  LogThrottle::Clock::time_point now = LogThrottle::Clock::now());

}  // namespace bm
