// The control plane's runtimes (threads started on use, named, the pool growing to its bound, release from
// a task) and the records made from the platform's replies.
#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "control_plane_replies.hpp"
#include "control_plane_runtime.hpp"

namespace velmora::control_plane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The zeroed 16-byte buffer holds at most 15 name characters plus the terminator, and stays an
// empty string if the lookup fails.
std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

/// Blocks the jobs that wait on it until opened.
class Gate {
 public:
  // The waiter counts itself and notifies before blocking, so wait_for_waiting can see how many
  // jobs have arrived.
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // False if fewer than n jobs reach wait within 10 seconds, so a broken test fails instead of
  // hanging.
  bool wait_for_waiting(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }
  // Opening is permanent: later calls to wait return at once.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(Runtime, WorkerThreadsStartOnFirstUseUnderTheirName) {
  auto runtime = Runtime::create({"controle-plane-client", 2, 4});
  EXPECT_EQ(runtime->worker_threads_started(), 0u);
  EXPECT_EQ(runtime->blocking_threads_alive(), 0u);
  auto executor = runtime->executor();
  ASSERT_TRUE(executor);
  // The first executor() call starts both worker threads; the second call, checked next, starts
  // none.
  EXPECT_EQ(runtime->worker_threads_started(), 2u);
  ASSERT_TRUE(runtime->executor());
  EXPECT_EQ(runtime->worker_threads_started(), 2u);

  std::promise<std::pair<std::string, bool>> seen;
  asio::post(*executor, [&] { seen.set_value({thread_name(), runtime->on_worker_thread()}); });
  // The runtime name has 21 characters but a thread name keeps 15, so the truncated
  // "controle-plane-" is expected.
  EXPECT_EQ(seen.get_future().get(), std::make_pair(std::string("controle-plane-"), true));
  // The test's own thread is not a worker thread.
  EXPECT_FALSE(runtime->on_worker_thread());
}

TEST(Runtime, BlockingPoolGrowsWhileBusyUpToItsBound) {
  auto runtime = Runtime::create({"pool-test", 2, 3});
  auto pool = runtime->blocking_pool();
  Gate gate;
  std::mutex mutex;
  std::set<std::string> names;
  std::atomic<int> done{0};
  // Five jobs against a blocking bound of three, so two must queue.
  for (int i = 0; i < 5; ++i) {
    asio::post(pool, [&] {
      {
        std::lock_guard lock(mutex);
        names.insert(thread_name());
      }
      gate.wait();
      ++done;
    });
  }
  // Three jobs held in the gate means three threads are busy at once.
  ASSERT_TRUE(gate.wait_for_waiting(3));
  EXPECT_EQ(runtime->blocking_threads_alive(), 3u);  // the other two jobs wait for a free thread
  EXPECT_EQ(runtime->worker_threads_started(), 0u);  // blocking work needs no worker thread
  gate.open();
  while (done < 5) std::this_thread::sleep_for(1ms);
  // Every blocking thread carries the runtime's name, which fits within 15 characters here.
  EXPECT_EQ(names, std::set<std::string>{"pool-test"});
}

TEST(Runtime, ReleasedByItsOwnTaskWithoutJoiningItself) {
  auto runtime = Runtime::create({"own-release", 2, 2});
  auto executor = runtime->executor();
  ASSERT_TRUE(executor);
  std::promise<void> released;
  // The task holds the last share: the runtime goes on its own worker thread.
  asio::post(*executor, [runtime = std::move(runtime), &released]() mutable {
    runtime.reset();
    released.set_value();
  });
  EXPECT_EQ(released.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Runtime, ReleaseDropsWorkNotYetRun) {
  // A single worker thread, so the second task can only run after the first.
  auto runtime = Runtime::create({"drop-test", 1, 1});
  auto executor = runtime->executor();
  ASSERT_TRUE(executor);
  Gate gate;
  // Captured by value in a shared pointer, so the task that never runs can be destroyed whenever
  // the runtime drops it.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  asio::post(*executor, [&] { gate.wait(); });
  asio::post(*executor, [ran] { *ran = true; });
  ASSERT_TRUE(gate.wait_for_waiting(1));
  // The opener frees the blocked worker 50 ms later, while the main thread is already inside
  // reset, so the first task can return.
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    gate.open();
  });
  runtime.reset();  // stops the io_context: the second task never runs
  opener.join();
  EXPECT_FALSE(*ran);
}

// ---- replies ----------------------------------------------------------------------------

using namespace platform;

// Dereferenced without a check, so only literals known to parse are passed.
codec::Uuid id_of(std::string_view text) { return *codec::parse_uuid(text); }

TEST(Replies, ModelAndDatasetRecords) {
  GetModelConfigModel model{id_of("0F8FAD5B-D9CB-469F-A165-70867728950E"), "k", "vel://m",
                            GetModelConfigModelComputeConfig{2, 4096, 8192},
                            GetModelConfigModelExternalProviderData{"p", std::nullopt}};
  auto record = model_config_from_reply("asked", model);
  ASSERT_TRUE(record);
  // The id comes back lowercased, and the record lists the compute values in a different order
  // from the reply: 4096 and 8192 swap places.
  EXPECT_EQ(*record, (ModelConfigResponseRecord{"0f8fad5b-d9cb-469f-a165-70867728950e", "k", "vel://m", 2u,
                                                8192u, 4096u, std::nullopt}));
  // A negative kvCacheLen makes the whole conversion fail.
  model.computeConfig->kvCacheLen = -1;
  EXPECT_FALSE(model_config_from_reply("asked", model));

  GetDatasetDataset dataset{id_of("0F8FAD5B-D9CB-469F-A165-70867728950E"), std::nullopt, "n",
                            DatasetKind(Case<"Other", std::string>{"A \"B\"\n"}), "/d"};
  // The missing description becomes "", the path argument replaces the reply's "/d", and an Other
  // kind is written as Other("...") with its quotes and newline backslash-escaped.
  EXPECT_EQ(dataset_config_from_reply(dataset, "/tmp/x"),
            (DatasetConfigResponseRecord{"0f8fad5b-d9cb-469f-a165-70867728950e", "", "n", "/tmp/x",
                                         "Other(\"A \\\"B\\\"\\n\")"}));
}

TEST(Replies, GraderConfigurations) {
  using Judge = GetGraderGraderGraderConfigOnJudgeConfigOutput;
  using Prebuilt = GetGraderGraderGraderConfigOnPrebuiltConfigOutput;
  GetGraderGraderGraderConfigOnJudgeConfigOutputExamples example{{{"user", "q"}}, "o", true, std::nullopt};
  GetGraderGraderGraderConfig judge(
      Case<"JudgeConfigOutput", Judge>{Judge{{"mk", "vel://m"}, "crit", "u", "s", {example, example}}});
  auto converted = convert_grader_config(judge);
  ASSERT_TRUE(converted);
  const auto& config = std::get<codec::StructCase<"Judge", JudgeGraderConfig>>(*converted).value;
  EXPECT_EQ((std::tie(config.model_uri, config.model_key, config.criteria, config.system_template,
                      config.user_template)),
            std::make_tuple("vel://m", "mk", "crit", "s", "u"));
  ASSERT_EQ(config.examples.size(), 2u);
  // Each example gets a fresh random id, distinct even for identical examples; the high nibble of
  // byte 6 is the version.
  EXPECT_NE(config.examples[0].id, config.examples[1].id);
  EXPECT_EQ(config.examples[0].id.bytes[6] >> 4, 4);  // random ids of version 4
  EXPECT_EQ(config.examples[0].input.at(0).metadata, std::nullopt);

  struct Row {
    PrebuiltCriteriaKey key;
    const char* outcome;
  } rows[] = {
      {Case<"FAITHFULNESS">{}, "Faithfulness"},
      {Case<"ANSWER_RELEVANCY">{}, "AnswerRelevancy"},
      {Case<"CONTEXT_RELEVANCY">{}, "ContextRelevancy"},
      {Case<"Other", std::string>{"faithfulness"}, "Unknown prebuilt criteria key: faithfulness"},
  };
  // Known keys map to their CamelCase names; any other key, even a lowercase spelling of a known
  // one, gives the error text, and outcome holds either so one table checks both.
  for (const Row& r : rows) {
    GetGraderGraderGraderConfig prebuilt(
        Case<"PrebuiltConfigOutput", Prebuilt>{Prebuilt{{"mk", "u"}, {r.key}}});
    auto result = convert_grader_config(prebuilt);
    std::string outcome =
        result ? std::visit([](const auto& c) { return std::string(c.name); },
                            std::get<codec::StructCase<"Prebuilt", PrebuiltGraderConfig>>(*result)
                                .value.prebuilt_config_key)
               : result.error();
    EXPECT_EQ(outcome, r.outcome);
  }

  GetGraderGraderGraderConfig custom(
      Case<"CustomConfigOutput", GetGraderGraderGraderConfigOnCustomConfigOutput>{{"c"}});
  GetGraderGrader grader{id_of("0F8FAD5B-D9CB-469F-A165-70867728950E"), "reply-key", "name", GraderType{},
                         custom};
  auto refused = grader_from_reply("asked", grader);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Custom graders not supported via control plane");
  grader.graderConfig = GetGraderGraderGraderConfig(
      Case<"FunctionConfigOutput", GetGraderGraderGraderConfigOnFunctionConfigOutput>{{std::nullopt, "d"}});
  auto record = grader_from_reply("asked", grader);
  ASSERT_TRUE(record);
  // The record's key is the first argument, not the reply's own "reply-key".
  EXPECT_EQ(record->key, "asked");
  EXPECT_EQ(record->metric_id, codec::Uuid{});
}

}  // namespace
}  // namespace velmora::control_plane
