#include "net/timer_refresh.h"

#include <boost/asio/steady_timer.hpp>

#include <memory>

namespace tarn::net {

void refreshTimerDeadline(const boost::asio::any_io_executor& ex) {
  auto kick = std::make_shared<boost::asio::steady_timer>(ex, boost::asio::steady_timer::clock_type::now());
  kick->async_wait([kick](const boost::system::error_code&) {});
}

}  // namespace tarn::net
