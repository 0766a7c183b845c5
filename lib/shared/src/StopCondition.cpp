#include "shared/stopcondition/StopCondition.h"

namespace shared::stopcondition {

StopCondition::StopCondition(StopFlag stop_flag, std::optional<Duration> timeout)
    : timeout_(timeout),
      stop_flag_(stop_flag ? std::move(stop_flag) : std::make_shared<std::atomic<bool>>(false)),
      start_(Clock::now()) {}

bool StopCondition::should_stop_at(Clock::time_point now) const {
    if (stop_flag_->load(std::memory_order_acquire)) {
        return true;
    }
    return timeout_ && (now - start_) > *timeout_;
}

}  // namespace shared::stopcondition
