#include "net/idle_watch.h"

#include "net/timer_refresh.h"

namespace tarn::net {

void IdleWatch::start(std::chrono::milliseconds idle, std::weak_ptr<void> owner, Buffered buffered, OnDue onDue) {
  idle_ = idle;
  if (idle_ <= std::chrono::milliseconds::zero()) return;
  owner_ = std::move(owner);
  buffered_ = std::move(buffered);
  onDue_ = std::move(onDue);
  lastHeard_ = Clock::now();
  arm(lastHeard_ + pingAfter());
}

// Moving the deadline on every message would re-arm a timer per message; it moves once it
// has fallen a quarter of the idle time behind, or when it was waiting for a ping's answer.
void IdleWatch::heard() {
  if (idle_ <= std::chrono::milliseconds::zero() || stopped_) return;
  lastHeard_ = Clock::now();
  const auto due = lastHeard_ + pingAfter();
  if (pinged_ || due - armedFor_ >= idle_ / 4) {
    pinged_ = false;
    arm(due);
    refreshTimerDeadline(timer_.get_executor());
  }
}

void IdleWatch::pingSent() {
  pinged_ = true;
  arm(lastHeard_ + idle_);
}

bool IdleWatch::quietFor(std::chrono::milliseconds quiet) const {
  return idle_ > std::chrono::milliseconds::zero() && !pinged_ && Clock::now() - lastHeard_ >= quiet;
}

void IdleWatch::arm(Clock::time_point due) {
  armedFor_ = due;
  timer_.expires_at(due);
  timer_.async_wait([this, owner = owner_](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto alive = owner.lock()) fired();
  });
}

void IdleWatch::fired() {
  if (stopped_) return;
  const auto now = Clock::now();
  if (buffered_) {
    const std::size_t buffered = buffered_();
    if (buffered != lastBuffered_) {
      lastBuffered_ = buffered;
      lastHeard_ = now;
      pinged_ = false;
    }
  }
  if (pinged_) {
    if (lastHeard_ + idle_ > now) return arm(lastHeard_ + idle_);
    onDue_(Due::Gone);
    return;
  }
  if (lastHeard_ + pingAfter() > now) return arm(lastHeard_ + pingAfter());
  pingSent();
  onDue_(Due::Ping);
}

}  // namespace tarn::net
