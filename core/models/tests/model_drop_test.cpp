// The deallocation of a worker-side model when the last holder of its handle lets go, against the fake
// worker: the request it sends, the bounded wait when the worker does not answer, and a forked child
// that lets go of what it inherited.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "models/model_builder.hpp"
#include "models/model_state.hpp"
#include "models/session.hpp"
#include "session_testing/session_support.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using protocol::testing::FakeWorker;
using protocol::testing::LogCapture;

// Connects a fresh runtime to the fake worker and fails on either layer of the connect result. The
// close time-out set afterwards is what bounds the drop waits below.
SessionHandle open_session(FakeWorker& worker, std::chrono::milliseconds close_timeout) {
  auto rt = runtime::Runtime::start({.thread_name = "velmora-client"});
  auto connected = protocol::testing::connect(*rt, protocol::testing::fast_params(worker));
  if (!connected || !*connected) throw std::runtime_error("connect failed");
  auto session = share_session(Session{"default", rt, std::move(connected->value())});
  session->client.close_timeout = close_timeout;
  return session;
}

// The builder holds the session, so dropping the last holder sends the deallocation through it.
std::shared_ptr<ModelHandle> handle_on(const SessionHandle& session, std::string tag) {
  return new_model_handle(std::move(tag), new_model_builder("org/m", session, 131072, 2048));
}

// Lists the request names the fake worker received, in order. Messages without a "request" field
// are skipped.
std::vector<std::string> requests_received(FakeWorker& worker) {
  std::vector<std::string> names;
  const auto state = worker.state();
  for (const auto& message : *protocol::testing::at(state, "received").as_array())
    if (const auto* request = message.as_object()->find("request"))
      names.push_back(protocol::testing::as_text(*request));
  return names;
}

TEST(ModelDrop, TheLastHolderDeallocatesOnceAndWaitsForTheAnswer) {
  // The worker is scripted to answer one `DeallocModel` with Ok.
  FakeWorker worker(R"({"replies":{"DeallocModel":[{"Result":"Ok"}]}})");
  auto session = open_session(worker, 3s);
  LogCapture::instance().clear();
  auto handle = handle_on(session, "m");
  auto copy = handle;
  // Only one of the two holders is gone, so nothing is sent yet.
  handle.reset();
  EXPECT_EQ(requests_received(worker), std::vector<std::string>{});
  copy.reset();  // returns once the worker has answered
  EXPECT_EQ(requests_received(worker), std::vector<std::string>{"DeallocModel"});

  // Deallocated already (by `dealloc`): the last holder sends nothing.
  auto released = handle_on(session, "n");
  // Winning the release first makes the destructor's own `take_release` fail, so the destructor
  // neither sends nor logs anything.
  EXPECT_TRUE(released->take_release());
  released.reset();
  EXPECT_EQ(requests_received(worker), std::vector<std::string>{"DeallocModel"});
  EXPECT_TRUE(LogCapture::instance().matching("Error when deallocating model in drop").empty());
  protocol::block_on_client_close(*session->runtime, session->client);
}

TEST(ModelDrop, AWorkerThatDoesNotAnswerIsWaitedForAtMostTheCloseTimeOut) {
  FakeWorker worker;
  auto session = open_session(worker, 300ms);
  // Held replies make the drop wait for the full 300 ms. The 5 s bound shows the wait ends at the
  // time-out.
  worker.command(R"({"cmd":"configure","config":{"hold_replies":true}})");
  LogCapture::instance().clear();
  auto handle = handle_on(session, "m");
  const auto started = std::chrono::steady_clock::now();
  handle.reset();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 5s);
  // Exactly one line is logged, under the target "velmora_client::model", with the time-out
  // printed in its multi-line form.
  auto lines = LogCapture::instance().matching("Error when deallocating model in drop: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("velmora_client::model"), std::string::npos);
  EXPECT_NE(lines[0].find("Error when deallocating model in drop: Timeout(\n    300ms,\n)\n"),
            std::string::npos);
}

/// The exit status of a child process, waited for at most 10 s (then it is killed).
int status_of(pid_t child) {
  // `waitpid` with `WNOHANG` leaves `status` at -1 until the child is reaped. A child still
  // running after 10 s is killed and then waited for without limit.
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (::waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  if (status == -1) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  return status;
}

TEST(ModelDrop, AForkedChildLetsGoOfWhatItInheritedWithoutReachingTheWorker) {
  FakeWorker worker(R"({"replies":{"DeallocModel":[{"Result":"Ok"}]}})");
  auto session = open_session(worker, 30s);
  auto handle = handle_on(session, "m");
  // The fork comes after the handle exists, so the child holds copies of both the handle and the
  // session.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The child's are the last holders: the worker-side model and the session are the parent's.
    const bool inherited = session->inherited();
    // In the child these resets are the last ones. They must neither send a deallocation nor
    // cancel the parent's tasks. `_exit` reports whether the child saw itself as inherited (0) or
    // not (2).
    handle.reset();
    session.reset();
    ::_exit(inherited ? 0 : 2);
  }
  const int status = status_of(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  // The parent's session is not inherited, and nothing reached the worker from the child. The
  // parent's own drop then deallocates the model as usual.
  EXPECT_FALSE(session->inherited());
  EXPECT_EQ(requests_received(worker), std::vector<std::string>{});
  handle.reset();
  EXPECT_EQ(requests_received(worker), std::vector<std::string>{"DeallocModel"});
  protocol::block_on_client_close(*session->runtime, session->client);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

using namespace std::chrono_literals;
using protocol::testing::FakeWorker;
using protocol::testing::LogCapture;

TEST(ModelDrop, DropsAndTheCloseOnASessionThatStoppedAnsweringShareOneCloseTimeOut) {
  // No `DeallocModel` is ever answered, and the close gets no reply either.
  FakeWorker worker(R"({"unanswered":["DeallocModel"],"no_close_reply":true})");
  auto session = open_session(worker, 300ms);
  LogCapture::instance().clear();
  std::vector<std::shared_ptr<ModelHandle>> handles = {handle_on(session, "a"), handle_on(session, "b"),
                                                       handle_on(session, "c")};
  const auto started = std::chrono::steady_clock::now();
  // Three drops each waiting a full 300 ms would take 900 ms. The 550 ms bound shows that only the
  // first drop waits out the time-out.
  handles.clear();  // three drops, one after another
  const auto dropped = std::chrono::steady_clock::now() - started;
  EXPECT_GE(dropped, 300ms);
  EXPECT_LT(dropped, 550ms);
  // Waits until four messages have reached the worker, so the three deallocations were each sent
  // even though none was answered.
  worker.wait(R"({"data":4})");  // the job request and the three deallocations, each sent
  EXPECT_EQ(requests_received(worker), (std::vector<std::string>{"DeallocModel", "DeallocModel", "DeallocModel"}));
  EXPECT_EQ(LogCapture::instance().matching("Error when deallocating model in drop: Timeout").size(), 3u);
  protocol::block_on_client_close(*session->runtime, session->client);
  // The close also ends within the same 550 ms from the first drop and logs its one graceful-close
  // failure.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 550ms);
  EXPECT_EQ(LogCapture::instance()
                .matching("unable to gracefully close the client (the server did not reply)")
                .size(),
            1u);
}

TEST(ModelDrop, ADropAfterTheSessionAnsweredAgainWaitsForItsOwnAnswer) {
  FakeWorker worker(R"({"unanswered":["DeallocModel"],"replies":{"DeallocModel":[{"Result":"Ok"}],
                        "Tokenize":[{"IntArray":[1]}]}})");
  auto session = open_session(worker, 300ms);
  // The first drop times out, and then the worker stops withholding `DeallocModel` answers.
  handle_on(session, "a").reset();  // waits the close time-out
  worker.command(R"({"cmd":"configure","config":{"unanswered":[]}})");
  // A `Tokenize` request for model "m" and text "x" gets an answer within 10 s, showing the
  // session answers again. The next drop must then wait for and receive its own Ok, logging no
  // error.
  protocol::TypedReply<protocol::reply::IntArray> answered(
      session->client, protocol::Request{protocol::model_request(protocol::FrontRequestWithTag{
                           protocol::Case<"Tokenize", protocol::TokenizeRequest>{{"m", "x"}}})});
  auto tokens = protocol::block_on_reply(answered, 10s);
  ASSERT_TRUE(tokens && *tokens);
  LogCapture::instance().clear();
  handle_on(session, "b").reset();
  EXPECT_EQ(requests_received(worker),
            (std::vector<std::string>{"DeallocModel", "Tokenize", "DeallocModel"}));
  EXPECT_TRUE(LogCapture::instance().matching("Error when deallocating model in drop").empty());
  protocol::block_on_client_close(*session->runtime, session->client);
}

}  // namespace
}  // namespace velmora
