#pragma once
// Moving a deadline later without a wake-up at its old time.
#include <boost/asio/any_io_executor.hpp>

namespace tarn::net {

// Asio's reactor arms its timerfd for the earliest timer and re-arms it only when an earlier
// timer is added or the timerfd fires, so a deadline moved later leaves the old time armed:
// the loop wakes then for nothing. Called right after moving one later (while the loop is
// awake anyway), this adds a timer due now; the loop takes it on its next turn without
// sleeping and re-arms the timerfd for the earliest deadline that is really left.
void refreshTimerDeadline(const boost::asio::any_io_executor& ex);

}  // namespace tarn::net
