// How the platform client meets the runtime that drives it. Its operations are Asio coroutines that run on
// the caller's executor and wait between attempts with that executor's timers; their blocking work (HTTP
// transfers, file reads and writes) runs on the blocking pool that the caller names, never on the
// runtime's own threads. The client starts no thread and holds no lock of its own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <utility>

namespace velmora::platform {

/// The executor of the pool that carries an operation's blocking work: the blocking pool of the runtime
/// that drives the operation (for example a `boost::asio::thread_pool`'s executor).
using BlockingPool = boost::asio::any_io_executor;

/// Runs `operation` to completion on `runtime` and returns its result, blocking the calling thread. The
/// calling thread must not be one that drives `runtime`. An exception that ends the operation (such as
/// its cancellation) is rethrown here.
template <class T>
T block_on(const boost::asio::any_io_executor& runtime, boost::asio::awaitable<T> operation) {
  std::future<T> done = boost::asio::co_spawn(runtime, std::move(operation), boost::asio::use_future);
  return done.get();
}

}  // namespace velmora::platform
