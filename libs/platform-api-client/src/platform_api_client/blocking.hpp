// Running one piece of blocking work on a blocking pool and awaiting it from a coroutine.
#pragma once

#include "platform_api_client/runtime.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <utility>

namespace velmora::platform {

/// Set when the awaiting coroutine is cancelled; the work checks it (an HTTP transfer ends soon after).
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

/// Runs `work(cancel)` on `pool` and resumes the awaiting coroutine on its own executor with the result.
template <class R, class Work>
boost::asio::awaitable<R> run_blocking(BlockingPool pool, Work work) {
  namespace asio = boost::asio;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto initiate = [pool = std::move(pool), cancel, work = std::move(work)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([cancel](asio::cancellation_type) { cancel->store(true, std::memory_order_relaxed); });
    }
    // The work guard keeps the caller's runtime running until the result is handed back, and it stays
    // on this thread until the hand-over has returned: the handler may end the caller's last task, and
    // the caller's io_context (often on the caller's stack) must not run out of work while this thread
    // still wakes it.
    auto home = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(pool, [handler = std::move(handler), home = std::move(home), work = std::move(work),
                      cancel = std::move(cancel)]() mutable {
      R result = work(CancelFlag(cancel));
      asio::dispatch(home.get_executor(),
                     [handler = std::move(handler), result = std::move(result)]() mutable {
                       asio::get_associated_cancellation_slot(handler).clear();
                       std::move(handler)(std::move(result));
                     });
      home.reset();
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(std::move(initiate),
                                                                                   asio::use_awaitable);
}

}  // namespace velmora::platform
