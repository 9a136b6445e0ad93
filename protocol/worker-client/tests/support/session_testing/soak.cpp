/*
 * Starts a fake worker that echoes Tokenize data and cuts the connection at random points, then
 * connects and keeps up to concurrency requests in flight until requests of them are issued and
 * answered. Each request's text is its index. A good reply has two numbers, the second equal to
 * that index and the first an id that must not repeat. SoakWait picks how idle passes wait, and
 * afterwards the worker's state and the captured log fill the SoakResult.
 */
#include "session_testing/soak.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>

#include "session_testing/session_support.hpp"

namespace velmora::protocol::testing {

SoakResult run_soak(std::size_t requests, std::size_t concurrency, std::size_t cuts, std::uint64_t seed,
                    SoakWait wait) {
  using namespace std::chrono_literals;
  SoakResult out;
  // About three cut opportunities per request; spread the cuts over the run.
  double probability = static_cast<double>(cuts) / (3.0 * static_cast<double>(requests));
  FakeWorker worker(R"({"replies":{"Tokenize":[{"EchoData":true}]},"seed":)" + std::to_string(seed) +
                    R"(,"random_cuts":{"left":)" + std::to_string(cuts) + R"(,"probability":)" +
                    std::to_string(probability) +
                    R"(,"points":["before_ack","after_reply","mid_frame","during_resend"]}})");
  // Clearing the log makes transport_faults count only this run's lines.
  LogCapture::instance().clear();
  auto rt = runtime::Runtime::start({.thread_name = "velmora-client"});
  auto params = fast_params(worker);
  // A 20 ms reconnect delay lets many cuts fit before the deadline.
  params.timings.reconnect_delay = 20ms;
  auto connected = connect(*rt, params);
  if (!connected || !*connected) {
    out.problem = "connect failed";
    return out;
  }
  KestrionClient client = std::move(connected->value());
  client.close_timeout = 5s;

  struct InFlight {
    std::size_t index;
    std::unique_ptr<TypedReply<reply::IntArray>> reply;
  };
  std::vector<InFlight> in_flight;
  std::set<std::uint32_t> ids;
  std::size_t next = 0;
  auto submit = [&] {
    Request r{model_request(
        FrontRequestWithTag{Case<"Tokenize", TokenizeRequest>{TokenizeRequest{"m", std::to_string(next)}}})};
    in_flight.push_back({next, std::make_unique<TypedReply<reply::IntArray>>(client, std::move(r))});
    ++next;
  };
  auto start = std::chrono::steady_clock::now();
  // The deadline allows 30 s plus 1 s per 50 requests, so 1000 requests get 50 s.
  auto deadline = start + std::chrono::seconds(30 + requests / 50);
  runtime::HeldSignals held;
  std::optional<runtime::HoldSignals> holding;
  // Signals are held only in held mode, and holding is reset after the loop before the final
  // release.
  if (wait == SoakWait::held) holding.emplace(held);
  while (next < requests && in_flight.size() < concurrency) submit();
  auto waker = std::make_shared<TestWaker>();
  runtime::Waker w = waker;
  while (!in_flight.empty()) {
    if (std::chrono::steady_clock::now() > deadline) {
      out.problem = std::to_string(in_flight.size()) + " requests still unanswered at the deadline";
      break;
    }
    bool progressed = false;
    // i is not advanced after a finished entry, because the last entry is moved into slot i and
    // must still be polled. A new submit lands at the back and is polled in the same pass.
    for (std::size_t i = 0; i < in_flight.size();) {
      auto r = in_flight[i].reply->poll(w);
      if (!r) {
        ++i;
        continue;
      }
      progressed = true;
      // An error, a reply of the wrong length or another request's index counts as a failure. Only
      // the first problem's text is kept.
      if (!*r || (*r)->size() != 2 || (**r)[1] != in_flight[i].index) {
        ++out.failures;
        if (out.problem.empty())
          out.problem = *r ? "request " + std::to_string(in_flight[i].index) + " got another reply"
                           : "request failed: " + r->error().display();
      } else {
        ++out.replies;
        if (!ids.insert((**r)[0]).second) ++out.duplicate_ids;
      }
      in_flight[i] = std::move(in_flight.back());
      in_flight.pop_back();
      if (next < requests) submit();
    }
    held.raise_all();  // the pass's requests are written before it waits, or passes again
    if (progressed) continue;
    // When a pass makes no progress it waits on the oldest request. In here mode that request
    // reads the socket itself for up to 50 ms, and each true return adds to read_here. Otherwise
    // the loop sleeps up to 200 ms unless woken.
    TypedReply<reply::IntArray>& first = *in_flight.front().reply;
    if (wait == SoakWait::here && first.can_wait_here(client)) {
      if (first.wait_here(client, std::chrono::steady_clock::now() + 50ms, -1)) ++out.read_here;
    } else {
      waker->wait(200ms);
    }
  }
  holding.reset();
  held.raise_all();
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  auto state = worker.state();
  out.cuts = as_u64(at(state, "cuts"));
  out.connections = as_u64(at(state, "connections"));
  if (const auto* points = at(state, "cut_points").as_object())
    for (const auto& [point, count] : *points)
      out.cut_points += (out.cut_points.empty() ? "" : ", ") + point + " " + std::to_string(as_u64(count));
  const auto* applied = at(at(state, "applied"), 0).as_array();
  // applied_once requires the worker's first applied list to hold exactly requests+1 entries,
  // numbered 1, 2, 3 and so on in order, so requests=2 needs [1,2,3].
  out.applied_once = applied && applied->size() == requests + 1;
  for (std::size_t i = 0; applied && i < applied->size(); ++i)
    out.applied_once &= as_u64((*applied)[i]) == i + 1;
  out.transport_faults = LogCapture::instance().matching("Critical").size();
  // Setting VELMORA_SOAK_LOG prints every captured line except TRACE ones.
  if (std::getenv("VELMORA_SOAK_LOG"))
    for (auto& line : LogCapture::instance().lines())
      if (line.find("TRACE") == std::string::npos) std::fprintf(stderr, "%s", line.c_str());
  // The client is closed on its runtime before returning. The worker, declared first, is destroyed
  // last.
  block_on_client_close(*rt, client);
  return out;
}

}  // namespace velmora::protocol::testing
