// Coroutine objects: stepping native operations from asyncio, and waking them
// from other threads without waiting for the interpreter lock there.
#include "bridge/coroutine.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>
#include <unordered_map>

#include "bridge/lock.hpp"
#include "fatal/panic.hpp"

namespace velmora::py {
namespace {

// ---- the wake thread ------------------------------------------------------------

/// A process-wide object made on first use and never freed (threads may reach it while the process
/// ends), of which a forked child makes its own when it needs one: the threads of the parent that used it,
/// and may hold its locks, are not in the child. The parent's is left as it is there.
template <class T>
class PerProcess {
 public:
  static T& get() {
    T* object = current_.load(std::memory_order_acquire);
    if (object) return *object;
    std::lock_guard lock(making_);
    object = current_.load(std::memory_order_relaxed);
    if (!object) {
      static const bool forgets_after_fork = (pthread_atfork(nullptr, nullptr, forget), true);
      (void)forgets_after_fork;
      object = new T();
      current_.store(object, std::memory_order_release);
    }
    return *object;
  }

 private:
  static void forget() noexcept {
    current_.store(nullptr, std::memory_order_relaxed);
    new (&making_) std::mutex();
  }
  static inline std::atomic<T*> current_{nullptr};
  static inline std::mutex making_;
};

/// One thread that runs Python-side work handed over by threads that must not
/// wait for the interpreter lock (runtime threads delivering replies). Once the interpreter has begun to
/// exit it no longer takes the lock (bridge/lock.hpp): wake-ups and waker releases then touch nothing of
/// the host, since the loops they would reach no longer run and, after finalization, the host's objects
/// are gone. References they still hold are left to the process's end.
class WakeThread {
 public:
  static WakeThread& instance() { return PerProcess<WakeThread>::get(); }

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

  WakeThread() {
    std::thread([this] { run(); }).detach();
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "velmora-wake");
    std::deque<std::function<void()>> batch;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !tasks_.empty(); });
        batch.swap(tasks_);
      }
      {
        LockedUnlessExiting locked;
        // Without the lock nothing is left to wake; releasing the tasks touches nothing of the host.
        if (locked)
          for (auto& task : batch) task();
        batch.clear();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
};

// ---- calls into an event loop -------------------------------------------------------
//
// Any call into Python can raise what nobody asked for: a signal handler runs at the first Python line
// that a call reaches, and its exception (KeyboardInterrupt) surfaces there. So a call into a loop or its
// clock clears only the error expected of it at that place; any other goes on to the caller, out of the
// await or the loop's run, as it would out of asyncio's own code.

/// Clears the raised exception when it is an `expected` one (a loop without the attribute asked for, say)
/// and says so; any other stays raised.
bool clear_if(PyObject* expected) noexcept {
  if (!PyErr_ExceptionMatches(expected)) return false;
  PyErr_Clear();
  return true;
}

/// Makes `earlier` (taken) the context of the exception raised now, unless that has one already: as
/// raising it while handling `earlier` would.
void raise_over(PyObject* earlier) noexcept {
  PyObject* raised = PyErr_GetRaisedException();
  PyObject* context = raised ? PyException_GetContext(raised) : nullptr;
  if (context || raised == earlier || !raised) {
    Py_XDECREF(context);
    Py_DECREF(earlier);
  } else {
    PyException_SetContext(raised, earlier);
  }
  PyErr_SetRaisedException(raised);
}

/// After a call into `loop` raised: whether that is what a closed loop raises there, RuntimeError while
/// the loop says it is closed, which is then cleared. The type alone does not tell (a loop raises it for
/// other misuse, a signal handler may raise it), nor does its text, which is asyncio's own. Anything else
/// stays raised (when `is_closed` itself raises, its exception, the first as its context).
bool raised_as_closed(PyObject* loop) noexcept {
  if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) return false;
  PyObject* raised = PyErr_GetRaisedException();
  static PyObject* is_closed_name = PyUnicode_InternFromString("is_closed");
  Ref answer = Ref::steal(PyObject_CallMethodNoArgs(loop, is_closed_name));
  const int closed = answer ? PyObject_IsTrue(answer.get()) : -1;
  if (closed < 0) {
    raise_over(raised);
    return false;
  }
  if (closed == 0) {
    PyErr_SetRaisedException(raised);
    return false;
  }
  Py_DECREF(raised);
  return true;
}

// ---- process-wide Python helpers --------------------------------------------------

/// `asyncio.get_running_loop`, looked up once per process.
PyObject* get_running_loop_function() noexcept {
  static PyObject* function = nullptr;
  if (!function) {
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return nullptr;
    function = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
  }
  return function;
}

/// asyncio's own future type and what completing one takes, looked up once per process: a future of
/// exactly that type is completed through its methods' descriptors, without an attribute lookup or a
/// bound method per call, and a loop whose `create_future` is asyncio's makes its futures through the
/// type itself, without the Python-level method. Anything else (another loop's futures) goes through
/// the methods by name.
struct AsyncioFutures {
  PyTypeObject* type = nullptr;         // `asyncio.Future` (the C type when asyncio has it)
  PyObject* done = nullptr;             // its `done` method
  PyObject* set_result = nullptr;       // its `set_result` method
  PyObject* base_create_future = nullptr;  // `BaseEventLoop.create_future`
  PyObject* loop_keyword = nullptr;     // ("loop",)

  static const AsyncioFutures& get() noexcept {
    static const AsyncioFutures api = load();
    return api;
  }

 private:
  static AsyncioFutures load() noexcept {
    AsyncioFutures api;
    Ref futures = Ref::steal(PyImport_ImportModule("asyncio.futures"));
    Ref events = futures ? Ref::steal(PyImport_ImportModule("asyncio.base_events")) : Ref();
    Ref type = futures ? Ref::steal(PyObject_GetAttrString(futures.get(), "Future")) : Ref();
    Ref base = events ? Ref::steal(PyObject_GetAttrString(events.get(), "BaseEventLoop")) : Ref();
    if (!type || !base || !PyType_Check(type.get())) {
      PyErr_Clear();
      return api;  // every future through its methods by name
    }
    // Kept for the process, like the module they come from.
    api.done = PyObject_GetAttrString(type.get(), "done");
    api.set_result = PyObject_GetAttrString(type.get(), "set_result");
    api.base_create_future = PyObject_GetAttrString(base.get(), "create_future");
    api.loop_keyword = Py_BuildValue("(s)", "loop");
    if (!api.done || !api.set_result || !api.base_create_future || !api.loop_keyword) {
      PyErr_Clear();
      return AsyncioFutures{};
    }
    api.type = reinterpret_cast<PyTypeObject*>(type.release());
    return api;
  }
};

/// A new pending future of `loop`, as `loop.create_future()` makes it.
PyObject* create_future(PyObject* loop) noexcept {
  const AsyncioFutures& api = AsyncioFutures::get();
  // The loop's class decides; the last class asked is remembered (one loop class per process, as a rule).
  static PyTypeObject* last_class = nullptr;
  static bool last_plain = false;
  PyTypeObject* cls = Py_TYPE(loop);
  if (api.type && cls != last_class) {
    Ref method = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(cls), "create_future"));
    if (!method && !clear_if(PyExc_AttributeError)) return nullptr;
    last_plain = method && method.get() == api.base_create_future;
    last_class = cls;
  }
  if (api.type && last_plain) {
    PyObject* args[] = {loop};
    return PyObject_Vectorcall(reinterpret_cast<PyObject*>(api.type), args, 0, api.loop_keyword);
  }
  static PyObject* create_future_name = PyUnicode_InternFromString("create_future");
  return PyObject_CallMethodNoArgs(loop, create_future_name);
}

/// The loop callback of a wake-up: completes the future unless it is done already
/// (a cancelled future is left alone).
PyObject* complete_future(PyObject*, PyObject* future) noexcept {
  const AsyncioFutures& api = AsyncioFutures::get();
  if (api.type && Py_IS_TYPE(future, api.type)) {
    Ref done = Ref::steal(PyObject_Vectorcall(api.done, &future, 1, nullptr));
    if (!done) return nullptr;
    if (done.get() == Py_True) Py_RETURN_NONE;
    PyObject* args[] = {future, Py_None};
    return PyObject_Vectorcall(api.set_result, args, 2, nullptr);
  }
  static PyObject* done_name = PyUnicode_InternFromString("done");
  static PyObject* set_result_name = PyUnicode_InternFromString("set_result");
  Ref done = Ref::steal(PyObject_CallMethodNoArgs(future, done_name));
  if (!done) return nullptr;
  if (PyObject_IsTrue(done.get())) Py_RETURN_NONE;
  return PyObject_CallMethodOneArg(future, set_result_name, Py_None);
}

PyMethodDef complete_future_def = {"_complete_future", complete_future, METH_O, nullptr};

PyObject* complete_future_function() noexcept {
  static PyObject* function = PyCFunction_New(&complete_future_def, nullptr);
  return function;
}

/// The loop callback of a batch of wake-ups: completes each future of the list.
PyObject* complete_futures(PyObject*, PyObject* futures) noexcept {
  Py_ssize_t n = PyList_GET_SIZE(futures);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref done = Ref::steal(complete_future(nullptr, PyList_GET_ITEM(futures, i)));
    if (!done) return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef complete_futures_def = {"_complete_futures", complete_futures, METH_O, nullptr};

PyObject* complete_futures_function() noexcept {
  static PyObject* function = PyCFunction_New(&complete_futures_def, nullptr);
  return function;
}

/// Schedules `callback(argument)` on `loop` (the interpreter lock held); a closed loop is left alone.
void call_on_loop(PyObject* loop, PyObject* callback, PyObject* argument) {
  Ref scheduled =
      callback ? Ref::steal(PyObject_CallMethod(loop, "call_soon_threadsafe", "OO", callback, argument))
               : Ref();
  if (scheduled) return;
  PyObject* error = PyErr_GetRaisedException();
  Ref closed = Ref::steal(PyObject_CallMethod(loop, "is_closed", nullptr));
  if (closed && PyObject_IsTrue(closed.get())) {
    Py_XDECREF(error);
    return;  // nobody waits on a closed loop
  }
  PyErr_Clear();
  Py_XDECREF(error);
  velmora::panic("unexpected error in coroutine waker");
}

/// Schedules the loop callback for `future`.
void schedule_wake(PyObject* loop, PyObject* future) {
  call_on_loop(loop, complete_future_function(), future);
}

/// Schedules one loop callback that completes every future of `futures`.
void schedule_wakes(PyObject* loop, PyObject* futures) {
  call_on_loop(loop, complete_futures_function(), futures);
}

/// Wake-ups waiting for the wake thread; the first one of a batch hands the batch over.
class PendingWakes {
 public:
  static PendingWakes& instance() { return PerProcess<PendingWakes>::get(); }

  void add(std::shared_ptr<Waker> waker);

 private:
  void deliver();
  std::mutex mutex_;
  std::vector<std::shared_ptr<Waker>> wakers_;
};

}  // namespace

void run_with_lock_later(std::function<void()> task) { WakeThread::instance().post(std::move(task)); }

/// Lets the batching reach a waker's cell.
class WakeBatch {
 public:
  /// The loop and future of an armed waker (new references), or nothing.
  static std::pair<PyObject*, PyObject*> armed(Waker& w) {
    std::lock_guard lock(w.mutex_);
    if (w.state_ != Waker::State::armed) return {nullptr, nullptr};
    return {Py_NewRef(w.loop_), Py_NewRef(w.future_)};
  }
};

namespace {

void PendingWakes::add(std::shared_ptr<Waker> waker) {
  bool first;
  {
    std::lock_guard lock(mutex_);
    first = wakers_.empty();
    wakers_.push_back(std::move(waker));
  }
  if (first) run_with_lock_later([this] { deliver(); });
}

void PendingWakes::deliver() {
  std::vector<std::shared_ptr<Waker>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(wakers_);
  }
  if (host_exiting()) return;
  // Futures grouped by loop, in the order their wake-ups came.
  std::vector<std::pair<Ref, Ref>> loops;  // loop, list of futures
  for (auto& waker : batch) {
    auto [loop, future] = WakeBatch::armed(*waker);
    if (!loop) continue;
    Ref loop_ref = Ref::steal(loop), future_ref = Ref::steal(future);
    auto it = std::find_if(loops.begin(), loops.end(), [&](const auto& e) { return e.first.get() == loop; });
    if (it == loops.end()) {
      loops.emplace_back(std::move(loop_ref), Ref::steal(PyList_New(0)));
      it = loops.end() - 1;
      if (!it->second) velmora::panic("unexpected error in coroutine waker");
    }
    if (PyList_Append(it->second.get(), future_ref.get()) != 0)
      velmora::panic("unexpected error in coroutine waker");
  }
  for (auto& [loop, futures] : loops) schedule_wakes(loop.get(), futures.get());
  batch.clear();  // the last references to wakers go here, with the lock held
}

}  // namespace

// ---- wake channels of event loops --------------------------------------------------

/// A loop's own wake-up line: runtime threads queue woken wakers and write to an event counter that
/// the loop watches (`add_reader`). Neither needs the interpreter lock; the loop completes the
/// futures itself when it reads the counter, one read per batch.
class LoopChannel final : public runtime::Signal, public std::enable_shared_from_this<LoopChannel> {
 public:
  explicit LoopChannel(int fd) : fd_(fd) {}
  ~LoopChannel() override { ::close(fd_); }
  int fd() const { return fd_; }

  /// Queues a woken waker. The first of a batch signals the loop, unless the waking thread holds the
  /// signal back until the rest of its burst is queued too.
  void push(std::shared_ptr<Waker> waker) noexcept {
    bool first;
    {
      std::lock_guard lock(mutex_);
      first = ready_.empty();
      ready_.push_back(std::move(waker));
    }
    if (first && !runtime::hold_signal(shared_from_this())) raise();
  }

  void raise() noexcept override {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
  }

  std::vector<std::shared_ptr<Waker>> take() {
    std::uint64_t count;
    [[maybe_unused]] auto n = ::read(fd_, &count, sizeof count);
    std::vector<std::shared_ptr<Waker>> out;
    std::lock_guard lock(mutex_);
    out.swap(ready_);
    return out;
  }

 private:
  int fd_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Waker>> ready_;
};

/// Lets the loop side reach a waker's cell.
class ChannelAccess {
 public:
  static std::pair<PyObject*, PyObject*> armed(Waker& w) { return WakeBatch::armed(w); }
  static void attach(Waker& w, std::shared_ptr<LoopChannel> channel) {
    std::lock_guard lock(w.mutex_);
    w.channel_ = std::move(channel);
  }
};

namespace {

/// A loop's channel, the descriptor its selector waits on (-1 when it has none to show), and the weak
/// reference whose callback forgets them when the loop goes.
struct LoopEntry {
  std::shared_ptr<LoopChannel> channel;
  int selector_fd = -1;
  Ref ready;  // asyncio's queue of what is ready to run (`_ready`), or null
  Ref watcher;
  /// Signals held back while the loop steps coroutines (the socket writes of requests sent meanwhile):
  /// raised by the last step before the loop waits, or by `flush` scheduled on the loop; and when the
  /// loop goes.
  std::unique_ptr<runtime::HeldSignals> held = std::make_unique<runtime::HeldSignals>();
  Ref flush;                     // the loop callback that raises them
  bool flush_scheduled = false;  // `flush` waits in the loop's queue
  /// The loop's `time()` is asyncio's own, the monotonic clock that `std::chrono::steady_clock` reads too:
  /// its timers' due times convert without asking the loop for the time.
  bool monotonic_time = false;
  /// The task whose step has taken replies from the socket itself since it last gave the loop a turn
  /// (compared, never dereferenced), and since when.
  const PyObject* running_on = nullptr;
  std::chrono::steady_clock::time_point running_on_since;
};

/// The wake channels by loop (touched only with the interpreter lock held).
std::unordered_map<PyObject*, LoopEntry>& loop_channels() {
  static auto* channels = new std::unordered_map<PyObject*, LoopEntry>();
  return *channels;
}

/// What the loop's reader callback carries: the channel it drains, and the loop it serves (its key, compared
/// only). The loop lets go of it when it closes (an asyncio loop drops its readers with its selector), and
/// what the bridge keeps for that loop goes with it, the channel's descriptor among it: a closed loop that
/// is still referenced holds none.
struct LoopReader {
  std::shared_ptr<LoopChannel> channel;
  const PyObject* loop;
};

constexpr const char* kReaderName = "velmora.wake_channel";

/// Forgets the entry of the loop `key`; with `channel`, only while the entry is still that channel's (a
/// later loop at the same address has its own).
void forget_entry(const PyObject* key, const LoopChannel* channel) noexcept {
  auto& channels = loop_channels();
  auto it = channels.find(const_cast<PyObject*>(key));
  if (it == channels.end() || (channel && it->second.channel.get() != channel)) return;
  LoopEntry gone = std::move(it->second);  // released after the map no longer holds it
  channels.erase(it);
}

void delete_reader_capsule(PyObject* capsule) noexcept {
  auto* reader = static_cast<LoopReader*>(PyCapsule_GetPointer(capsule, kReaderName));
  forget_entry(reader->loop, reader->channel.get());
  delete reader;
}

/// The loop's reader callback: completes the futures of every waker queued since the last read.
PyObject* drain_channel(PyObject*, PyObject* capsule) noexcept {
  auto* reader = static_cast<LoopReader*>(PyCapsule_GetPointer(capsule, kReaderName));
  if (!reader) return nullptr;
  for (auto& waker : reader->channel->take()) {
    auto [loop, future] = ChannelAccess::armed(*waker);
    if (!future) continue;
    Py_DECREF(loop);
    Ref done = Ref::steal(complete_future(nullptr, future));
    Py_DECREF(future);
    if (!done) return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef drain_channel_def = {"_velmora_wake", drain_channel, METH_O, nullptr};

/// Forgets a loop's channel when the loop goes (weak reference callback; `self` is the key).
PyObject* forget_loop(PyObject* key, PyObject*) noexcept {
  forget_entry(static_cast<PyObject*>(PyLong_AsVoidPtr(key)), nullptr);
  Py_RETURN_NONE;
}

PyMethodDef forget_loop_def = {"_velmora_forget_loop", forget_loop, METH_O, nullptr};

/// Raises what `held` holds, without the interpreter lock: it writes to sockets.
void raise_held(runtime::HeldSignals& held) noexcept {
  if (held.empty()) return;
  auto signals = held.take();  // the loop's entry may go while the lock is given up
  Unlocked unlocked;
  for (const auto& signal : signals) signal->raise();
}

/// The loop callback that raises the signals its steps held back (`self` is the loop's key).
PyObject* flush_loop(PyObject* key, PyObject*) noexcept {
  auto& channels = loop_channels();
  auto it = channels.find(static_cast<PyObject*>(PyLong_AsVoidPtr(key)));
  if (it != channels.end()) {
    it->second.flush_scheduled = false;
    raise_held(*it->second.held);
  }
  Py_RETURN_NONE;
}

PyMethodDef flush_loop_def = {"_velmora_flush", flush_loop, METH_NOARGS, nullptr};

/// The descriptor an asyncio selector loop waits on (readable whenever the loop has something to do), or
/// -1 for a loop without one. False, with the exception set, when asking for it raised anything else.
bool selector_fd_of(PyObject* loop, int& fd) noexcept {
  fd = -1;
  Ref selector = Ref::steal(PyObject_GetAttrString(loop, "_selector"));
  if (!selector) return clear_if(PyExc_AttributeError);
  Ref number = Ref::steal(PyObject_CallMethod(selector.get(), "fileno", nullptr));
  if (!number) return clear_if(PyExc_AttributeError);
  if (!PyLong_Check(number.get())) return true;
  const long n = PyLong_AsLong(number.get());
  if (n == -1 && PyErr_Occurred()) return false;
  fd = static_cast<int>(n);
  return true;
}

/// Whether `loop` tells the time with asyncio's own `BaseEventLoop.time` (the monotonic clock): 1 or 0; -1
/// with the exception set when the look-up raised anything but AttributeError.
int has_asyncio_time(PyObject* loop) noexcept {
  static PyObject* base_time = [] {
    Ref events = Ref::steal(PyImport_ImportModule("asyncio.base_events"));
    Ref base = events ? Ref::steal(PyObject_GetAttrString(events.get(), "BaseEventLoop")) : Ref();
    PyObject* time = base ? PyObject_GetAttrString(base.get(), "time") : nullptr;  // kept for the process
    if (!time) PyErr_Clear();
    return time;
  }();
  Ref time = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(loop)), "time"));
  if (!time && !clear_if(PyExc_AttributeError)) return -1;
  return base_time && time.get() == base_time;
}

/// The loop's entry: its wake channel, made and registered with the loop on first use. Null when the loop
/// cannot watch a file descriptor (the wake thread serves those), cannot be weakly referenced, or is
/// closed; null with the exception set when asking the loop raised anything else, which goes on to the
/// caller.
LoopEntry* entry_for(PyObject* loop) noexcept {
  auto& channels = loop_channels();
  if (auto it = channels.find(loop); it != channels.end()) return &it->second;
  // The loop is asked everything else before its reader is added: a failure leaves nothing behind.
  Ref ready = Ref::steal(PyObject_GetAttrString(loop, "_ready"));
  if (!ready && !clear_if(PyExc_AttributeError)) return nullptr;
  int selector_fd;
  if (!selector_fd_of(loop, selector_fd)) return nullptr;
  const int monotonic_time = has_asyncio_time(loop);
  if (monotonic_time < 0) return nullptr;
  Ref add_reader = Ref::steal(PyObject_GetAttrString(loop, "add_reader"));
  if (!add_reader) {
    clear_if(PyExc_AttributeError);
    return nullptr;
  }
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  auto channel = std::make_shared<LoopChannel>(fd);
  Ref key = Ref::steal(PyLong_FromVoidPtr(loop));
  Ref forget = key ? Ref::steal(PyCFunction_New(&forget_loop_def, key.get())) : Ref();
  Ref flush = key ? Ref::steal(PyCFunction_New(&flush_loop_def, key.get())) : Ref();
  Ref drain = Ref::steal(PyCFunction_New(&drain_channel_def, nullptr));
  auto reader = std::make_unique<LoopReader>(LoopReader{channel, loop});
  Ref capsule = Ref::steal(PyCapsule_New(reader.get(), kReaderName, delete_reader_capsule));
  if (!capsule) return nullptr;
  reader.release();  // the capsule's now
  if (!forget || !flush || !drain) return nullptr;
  Ref watcher = Ref::steal(PyWeakref_NewRef(loop, forget.get()));
  if (!watcher) {
    clear_if(PyExc_TypeError);  // its end could not be noticed
    return nullptr;
  }
  Ref added = Ref::steal(PyObject_CallFunction(add_reader.get(), "iOO", fd, drain.get(), capsule.get()));
  if (!added) {
    // The abstract loop's answer for one that cannot watch descriptors, or a closed loop's.
    if (!clear_if(PyExc_NotImplementedError)) raised_as_closed(loop);
    return nullptr;  // the channel (and its descriptor) go here
  }
  LoopEntry entry;
  entry.channel = std::move(channel);
  entry.selector_fd = selector_fd;
  entry.ready = std::move(ready);
  entry.watcher = std::move(watcher);
  entry.flush = std::move(flush);
  entry.monotonic_time = monotonic_time;
  return &channels.emplace(loop, std::move(entry)).first->second;
}

/// The loop's wake channel, or null; null with the exception set as for `entry_for`.
std::shared_ptr<LoopChannel> channel_for(PyObject* loop) noexcept {
  LoopEntry* entry = entry_for(loop);
  return entry ? entry->channel : nullptr;
}

}  // namespace

// ---- Waker ------------------------------------------------------------------------

Waker::~Waker() {
  PyObject* loop = loop_;
  PyObject* future = future_;
  if ((!loop && !future) || host_exiting()) return;
  if (PyGILState_Check()) {
    Py_XDECREF(loop);
    Py_XDECREF(future);
  } else {
    run_with_lock_later([loop, future] {
      Py_XDECREF(loop);
      Py_XDECREF(future);
    });
  }
}

void Waker::wake() noexcept {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::armed) {
      state_ = State::early;
      return;
    }
  }
  if (host_exiting()) return;
  std::shared_ptr<LoopChannel> channel;
  {
    std::lock_guard lock(mutex_);
    channel = channel_;
  }
  if (channel) {
    channel->push(shared_from_this());
    return;
  }
  if (!PyGILState_Check()) {
    PendingWakes::instance().add(shared_from_this());
    return;
  }
  auto fire = [self = shared_from_this()] {
    PyObject *loop, *future;
    {
      std::lock_guard lock(self->mutex_);
      if (self->state_ != State::armed || host_exiting()) return;
      loop = Py_NewRef(self->loop_);
      future = Py_NewRef(self->future_);
    }
    schedule_wake(loop, future);
    Py_DECREF(loop);
    Py_DECREF(future);
  };
  fire();  // already under the lock: no hand-over needed
}

// ---- the Coroutine type -------------------------------------------------------------

struct CoroutineObject {
  PyObject_HEAD PyObject* name;
  const char* prefix;
  std::unique_ptr<Operation> operation;
  std::shared_ptr<Waker> waker;
  bool running;  // inside send, throw or close: code they call must not re-enter the object
};

/// Lets the driving code reach the waker's cell (the interpreter lock held).
class CoroutineDriver {
 public:
  /// A waker for the next poll: the old one cleared when nothing else shares it.
  static void prepare(CoroutineObject* self) {
    if (self->waker && self->waker.use_count() == 1) {
      Waker& w = *self->waker;
      PyObject *loop, *future;
      {
        std::lock_guard lock(w.mutex_);
        loop = std::exchange(w.loop_, nullptr);
        future = std::exchange(w.future_, nullptr);
        w.state_ = Waker::State::empty;
      }
      Py_XDECREF(loop);
      Py_XDECREF(future);
    } else {
      self->waker = std::make_shared<Waker>();
    }
  }

  /// After a pending poll: the object to yield to the driving task (a pending
  /// future, or None for an immediate re-step), or null with an exception. `loop` is the running loop
  /// when the step has it already.
  static PyObject* suspend(CoroutineObject* self, Ref loop) {
    Waker& w = *self->waker;
    {
      std::lock_guard lock(w.mutex_);
      if (w.state_ == Waker::State::early) Py_RETURN_NONE;
    }
    watch_host_exit();
    if (!loop) {
      PyObject* get_loop = get_running_loop_function();
      if (!get_loop) return nullptr;
      loop = Ref::steal(PyObject_CallNoArgs(get_loop));
      if (!loop) return nullptr;
    }
    Ref future = Ref::steal(create_future(loop.get()));
    if (!future) return nullptr;
    std::shared_ptr<LoopChannel> channel = channel_for(loop.get());
    if (!channel && PyErr_Occurred()) return nullptr;
    {
      std::lock_guard lock(w.mutex_);
      w.channel_ = std::move(channel);
      // A wake-up may have come while the loop was asked for its future.
      if (w.state_ == Waker::State::early) Py_RETURN_NONE;
      w.state_ = Waker::State::armed;
      w.loop_ = Py_NewRef(loop.get());
      w.future_ = Py_NewRef(future.get());
    }
    Ref iterator = Ref::steal(PyObject_GetIter(future.get()));
    if (!iterator) return nullptr;
    PyObject* yielded = PyIter_Next(iterator.get());
    if (yielded) return yielded;
    if (PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return nullptr;
      PyErr_Clear();
    }
    Py_RETURN_NONE;  // done already: step again at once
  }
};

namespace {

PyTypeObject* coroutine_type() noexcept;

PyObject* raise_reused() noexcept {
  return raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
}

/// Marks the object as running for one call. Code that the operation runs (a row's conversion, a
/// finalizer) may reach the object again; it is refused, as the host refuses it for its own
/// coroutines, instead of freeing the operation under the running call.
class RunningGuard {
 public:
  explicit RunningGuard(CoroutineObject* self) noexcept : self_(self) { self_->running = true; }
  ~RunningGuard() { self_->running = false; }
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;

 private:
  CoroutineObject* self_;
};

PyObject* raise_running() noexcept { return raise(PyExc_ValueError, "coroutine already executing"); }

/// Raises StopIteration carrying `value` whole (a tuple result stays one value).
PyObject* stop_with(Ref value) noexcept {
  PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value.get());
  if (stop) PyErr_SetRaisedException(stop);
  return nullptr;
}

/// Drops the operation with the lock held; its guard and references go with it.
void drop_operation(CoroutineObject* self) noexcept { self->operation.reset(); }

/// How long a coroutine whose operation can wait for its progress on the stepping thread (a reply read
/// straight from a quiet session's socket) does so before it suspends: a reply within this comes without
/// a runtime thread, a wake-up of the loop and two turns of the loop. The loop has nothing ready meanwhile,
/// the wait ends as soon as it has (its selector's descriptor is watched too), and it ends before the
/// loop's next timer comes due. The thread sleeps in the wait, the interpreter lock given up; nothing
/// spins.
constexpr auto kWaitHere = std::chrono::microseconds(900);

/// How long a task may go on through replies taken so, without giving the loop a turn: its calls complete
/// without suspending, so past this one of them yields once (its request already sent) before it waits
/// again, and the loop looks at its descriptors and timers.
constexpr auto kRunOnFor = std::chrono::milliseconds(1);

/// The running loop, or none; and its entry when it is one of asyncio's own loops (which keep what is
/// ready to run in `_ready`), else null. False, with the exception set, when asking the loop raised what
/// goes on to the caller.
bool running_loop(Ref& loop, LoopEntry*& entry) noexcept {
  entry = nullptr;
  PyObject* get_loop = get_running_loop_function();
  loop = get_loop ? Ref::steal(PyObject_CallNoArgs(get_loop)) : Ref();
  if (!loop) {
    // None runs (asyncio's RuntimeError): a step that does not finish raises it when it suspends.
    PyErr_Clear();
    return true;
  }
  // The queue is the loop's for its whole life: looked up once, with the loop's entry.
  entry = entry_for(loop.get());
  if (!entry) return !PyErr_Occurred();
  if (!entry->ready) entry = nullptr;
  return true;
}

/// The descriptor of the running loop's selector when the loop has nothing ready to run besides the task
/// being stepped; -1 for any other loop, or none, which is never kept waiting. False, with the exception
/// set, when the loop's queue could not be measured.
bool idle_loop_fd(const LoopEntry* entry, int& fd) noexcept {
  fd = -1;
  if (!entry || entry->selector_fd < 0) return true;
  const Py_ssize_t ready = PyObject_Size(entry->ready.get());
  if (ready < 0) return false;
  if (ready == 0) fd = entry->selector_fd;
  return true;
}

/// asyncio's records of the task whose step each loop is running, and of the tasks whose first step runs
/// inside `create_task` (eager tasks), looked up once per process; null when this asyncio has none.
struct AsyncioTasks {
  PyObject* current = nullptr;  // `_current_tasks`: loop -> task
  PyObject* eager = nullptr;    // `_eager_tasks`

  static const AsyncioTasks& get() noexcept {
    static const AsyncioTasks tasks = [] {
      AsyncioTasks out;
      Ref module = Ref::steal(PyImport_ImportModule("asyncio.tasks"));
      Ref current = module ? Ref::steal(PyObject_GetAttrString(module.get(), "_current_tasks")) : Ref();
      Ref eager = module ? Ref::steal(PyObject_GetAttrString(module.get(), "_eager_tasks")) : Ref();
      if (current && eager && PyDict_Check(current.get()) && PyAnySet_Check(eager.get())) {
        out.current = current.release();  // kept for the process, like the module
        out.eager = eager.release();
      }
      PyErr_Clear();
      return out;
    }();
    return tasks;
  }
};

/// The task whose step `loop` is running (borrowed), or null: none runs, or this asyncio keeps no record;
/// null with the exception set when the look-up raised.
PyObject* task_in_step(PyObject* loop) noexcept {
  const AsyncioTasks& tasks = AsyncioTasks::get();
  if (!tasks.current) return nullptr;
  return PyDict_GetItemWithError(tasks.current, loop);
}

using SteadyClock = std::chrono::steady_clock;

/// When the loop's earliest timer comes due, on the steady clock, if it does within `horizon` of `now`:
/// a timer further off does not bound a wait that short (nor does one at infinity, which asyncio never
/// runs). A timer whose time is past or not a number is due now (asyncio runs it at its next turn), and so
/// is one of a heap that cannot be read. False, with the exception set, when asking the loop raised.
bool next_timer(PyObject* loop, const LoopEntry& entry, SteadyClock::time_point now,
                SteadyClock::duration horizon, std::optional<SteadyClock::time_point>& due) noexcept {
  static PyObject* scheduled_name = PyUnicode_InternFromString("_scheduled");
  static PyObject* when_name = PyUnicode_InternFromString("_when");
  static PyObject* time_name = PyUnicode_InternFromString("time");
  due.reset();
  Ref scheduled = Ref::steal(PyObject_GetAttr(loop, scheduled_name));
  if (!scheduled || !PyList_Check(scheduled.get())) {
    due = now;
    return scheduled || clear_if(PyExc_AttributeError);
  }
  if (PyList_GET_SIZE(scheduled.get()) == 0) return true;
  // The heap's first handle comes due first (a cancelled one too: the loop drops it at its next turn).
  Ref first = Ref::borrow(PyList_GET_ITEM(scheduled.get(), 0));
  Ref when = Ref::steal(PyObject_GetAttr(first.get(), when_name));
  if (!when) {
    due = now;
    return clear_if(PyExc_AttributeError);
  }
  const double at = PyFloat_AsDouble(when.get());
  if (at == -1.0 && PyErr_Occurred()) return false;
  double loop_now;
  if (entry.monotonic_time) {
    loop_now = std::chrono::duration<double>(now.time_since_epoch()).count();
  } else {
    Ref time = Ref::steal(PyObject_CallMethodNoArgs(loop, time_name));
    if (!time) return false;
    loop_now = PyFloat_AsDouble(time.get());
    if (loop_now == -1.0 && PyErr_Occurred()) return false;
  }
  // Compared in seconds first: only a small positive span is converted to the clock's integer ticks.
  const double until = at - loop_now;
  if (!(until > 0)) {
    due = now;
  } else if (until < std::chrono::duration<double>(horizon).count()) {
    due = now + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(until));
  }
  return true;
}

/// What a pending step does instead of suspending on its future: wait on the loop's thread until a
/// deadline, or yield once to the loop (its request is on its way) and wait in its next step.
struct WaitHere {
  enum class Kind { no, until, yield, raised } kind = Kind::no;  // raised: asking the loop raised
  SteadyClock::time_point deadline;
};

/// Whether the step of `loop` being run may wait here, and until when. Only in a step the loop itself runs
/// (a task's step out of the ready queue: not an eager task's first step inside `create_task`, nor a
/// coroutine stepped outside any task), which has not run on through replies for `kRunOnFor`; and never
/// past the loop's next timer, nor when one is due already.
WaitHere may_wait_here(PyObject* loop, LoopEntry& entry) noexcept {
  PyObject* task = task_in_step(loop);
  if (!task) return {PyErr_Occurred() ? WaitHere::Kind::raised : WaitHere::Kind::no, {}};
  const int eager = PySet_Contains(AsyncioTasks::get().eager, task);
  if (eager != 0) return {eager < 0 ? WaitHere::Kind::raised : WaitHere::Kind::no, {}};
  const auto now = SteadyClock::now();
  if (entry.running_on != task) {
    entry.running_on = task;
    entry.running_on_since = now;
  } else if (now - entry.running_on_since >= kRunOnFor) {
    return {WaitHere::Kind::yield, {}};
  }
  std::optional<SteadyClock::time_point> timer;
  if (!next_timer(loop, entry, now, kWaitHere, timer)) return {WaitHere::Kind::raised, {}};
  if (timer && *timer <= now) return {};
  return {WaitHere::Kind::until, timer ? *timer : now + kWaitHere};
}

/// The step of `loop` suspends: its task gives the loop a turn. False, with the exception set, when the
/// look-up of the task raised.
bool gives_a_turn(PyObject* loop, LoopEntry& entry) noexcept {
  if (!entry.running_on) return true;
  PyObject* task = task_in_step(loop);
  if (!task && PyErr_Occurred()) return false;
  if (entry.running_on == task) entry.running_on = nullptr;
  return true;
}

/// After a step of `loop` that held signals back: raises them now when nothing else is ready to run (the
/// loop waits next), else makes sure the loop raises them once the steps ready now have run. False, with
/// the exception set, when asking the loop raised what goes on to the caller; what is held is raised now
/// then, so that nothing waits for a turn that may not come.
bool settle_held(PyObject* loop, LoopEntry& entry) noexcept {
  if (entry.held->empty()) return true;
  const Py_ssize_t ready = PyObject_Size(entry.ready.get());
  bool settled = ready >= 0;
  // Scheduled already, the flush waits in the queue: when it is all that waits there, the loop's turn
  // ends with this step.
  if (settled && ready > (entry.flush_scheduled ? 1 : 0)) {
    if (entry.flush_scheduled) return true;
    static PyObject* call_soon_name = PyUnicode_InternFromString("call_soon");
    Ref scheduled = Ref::steal(PyObject_CallMethodOneArg(loop, call_soon_name, entry.flush.get()));
    if (scheduled) {
      entry.flush_scheduled = true;
      return true;
    }
    settled = raised_as_closed(loop);  // a closed loop: written now
  }
  raise_held(*entry.held);
  return settled;
}

/// A call into the loop raised, after the poll, what goes on to the caller: the step raises it, as a step
/// of asyncio's own code would. An operation that finished in the poll is dropped with its outcome (its
/// own error, `failure`, becomes the context of the one raised); one still pending stays, and can be
/// stepped again.
PySendResult raise_from_step(CoroutineObject* self, const Poll& poll, Ref failure) noexcept {
  if (failure) raise_over(failure.release());
  if (poll.state != Poll::State::pending) drop_operation(self);
  return PYGEN_ERROR;
}

/// Polls once, or, when the operation can wait for its progress here and the loop has nothing else to
/// do, polls again after that wait. A completion hands its value over in `*result` (PYGEN_RETURN) without an
/// exception object; a suspension gives what to yield (PYGEN_NEXT); a failure leaves the exception set.
PySendResult advance(CoroutineObject* self, PyObject** result) noexcept {
  *result = nullptr;
  if (self->running) return raise_running(), PYGEN_ERROR;
  if (!self->operation) return raise_reused(), PYGEN_ERROR;
  RunningGuard running(self);
  CoroutineDriver::prepare(self);
  // Requests that the step sends while replies are outstanding wait for the end of the loop's turn, to
  // leave in one socket write with those of the loop's other steps.
  Ref loop;
  LoopEntry* entry;
  if (!running_loop(loop, entry)) return PYGEN_ERROR;  // nothing polled: the operation is as it was
  Poll poll;
  if (entry) {
    {
      runtime::HoldSignals hold(*entry->held);
      poll = self->operation->poll(self->waker);
    }
    // The operation's own error waits while the loop is asked to write what the poll sent.
    Ref failure = poll.state == Poll::State::failed ? Ref::steal(PyErr_GetRaisedException()) : Ref();
    if (!settle_held(loop.get(), *entry)) return raise_from_step(self, poll, std::move(failure));
    if (failure) PyErr_SetRaisedException(failure.release());
  } else {
    poll = self->operation->poll(self->waker);
  }
  // An operation of several requests in turn may wait for each here, within the one bound.
  std::optional<WaitHere> here;
  while (poll.state == Poll::State::pending && self->operation->can_wait_here()) {
    int loop_fd;
    if (!idle_loop_fd(entry, loop_fd)) return raise_from_step(self, poll, {});
    if (loop_fd < 0) break;
    if (!here) here = may_wait_here(loop.get(), *entry);
    if (here->kind == WaitHere::Kind::raised) return raise_from_step(self, poll, {});
    if (here->kind != WaitHere::Kind::until) break;
    bool progressed;
    {
      Unlocked unlocked;
      progressed = self->operation->wait_here(here->deadline, loop_fd);
    }
    if (!progressed) break;
    CoroutineDriver::prepare(self);
    poll = self->operation->poll(self->waker);
  }
  if (poll.state == Poll::State::pending && entry) {
    if (!gives_a_turn(loop.get(), *entry)) return raise_from_step(self, poll, {});
    // A bare yield: the task steps again in the loop's next turn, and polls then.
    if (here && here->kind == WaitHere::Kind::yield) {
      *result = Py_NewRef(Py_None);
      return PYGEN_NEXT;
    }
  }
  switch (poll.state) {
    case Poll::State::ready:
      drop_operation(self);
      *result = poll.value.release();
      return PYGEN_RETURN;
    case Poll::State::failed:
      drop_operation(self);
      ensure_error_set();
      return PYGEN_ERROR;
    case Poll::State::pending:
      *result = CoroutineDriver::suspend(self, std::move(loop));
      return *result ? PYGEN_NEXT : PYGEN_ERROR;
  }
  velmora::panic("unknown poll state");
}

/// The host's send slot: what `await` and asyncio's tasks call.
PySendResult coroutine_am_send(PyObject* self, PyObject*, PyObject** result) noexcept {
  return advance(reinterpret_cast<CoroutineObject*>(self), result);
}

/// A step through the iteration protocol: a completion raises StopIteration carrying the value. With
/// `bare_none` (the iteration slot, which `await` calls on this host version) a None result ends the
/// iteration without an exception object, which the host reads as None.
PyObject* step(CoroutineObject* self, bool bare_none) noexcept {
  PyObject* result;
  switch (advance(self, &result)) {
    case PYGEN_RETURN:
      if (bare_none && result == Py_None) {
        Py_DECREF(result);
        return nullptr;
      }
      return stop_with(Ref::steal(result));
    case PYGEN_NEXT:
      return result;
    case PYGEN_ERROR:
      return nullptr;
  }
  velmora::panic("unknown send result");
}

PyObject* coroutine_iternext(PyObject* self) noexcept {
  return step(reinterpret_cast<CoroutineObject*>(self), true);
}

PyObject* coroutine_send(PyObject* self, PyObject*) noexcept {
  return step(reinterpret_cast<CoroutineObject*>(self), false);
}

PyObject* coroutine_throw(PyObject* self, PyObject* exc) noexcept {
  auto* coro = reinterpret_cast<CoroutineObject*>(self);
  if (coro->running) return raise_running();
  if (!coro->operation) return raise_reused();
  {
    RunningGuard running(coro);
    drop_operation(coro);
  }
  if (PyExceptionInstance_Check(exc)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  } else if (PyExceptionClass_Check(exc)) {
    PyErr_SetNone(exc);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
  return nullptr;
}

PyObject* coroutine_close(PyObject* self, PyObject*) noexcept {
  auto* coro = reinterpret_cast<CoroutineObject*>(self);
  if (coro->running) return raise_running();
  RunningGuard running(coro);
  drop_operation(coro);
  Py_RETURN_NONE;
}

PyObject* coroutine_await(PyObject* self) noexcept { return Py_NewRef(self); }

PyObject* coroutine_get_name(PyObject* self, void*) noexcept {
  return Py_NewRef(reinterpret_cast<CoroutineObject*>(self)->name);
}

PyObject* coroutine_get_qualname(PyObject* self, void*) noexcept {
  auto* coro = reinterpret_cast<CoroutineObject*>(self);
  if (!coro->prefix) return Py_NewRef(coro->name);
  return PyUnicode_FromFormat("%s.%U", coro->prefix, coro->name);
}

void coroutine_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  auto* coro = reinterpret_cast<CoroutineObject*>(self);
  coro->operation.~unique_ptr();
  coro->waker.~shared_ptr();
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send, METH_O, "send($self, _value)\n--\n\n"},
    {"throw", coroutine_throw, METH_O, "throw($self, exc)\n--\n\n"},
    {"close", coroutine_close, METH_NOARGS, "close($self)\n--\n\n"},
    {},
};

PyGetSetDef coroutine_getsets[] = {
    {"__name__", coroutine_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", coroutine_get_qualname, nullptr, nullptr, nullptr},
    {},
};

PyType_Slot coroutine_slots[] = {
    {Py_tp_doc, const_cast<char*>("Python coroutine wrapping a native future")},
    {Py_am_await, reinterpret_cast<void*>(coroutine_await)},
    {Py_am_send, reinterpret_cast<void*>(coroutine_am_send)},
    {Py_tp_iternext, reinterpret_cast<void*>(coroutine_iternext)},
    {Py_tp_methods, coroutine_methods},
    {Py_tp_getset, coroutine_getsets},
    {Py_tp_dealloc, reinterpret_cast<void*>(coroutine_dealloc)},
    {0, nullptr},
};

PyType_Spec coroutine_spec = {"builtins.Coroutine", sizeof(CoroutineObject), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, coroutine_slots};

PyTypeObject* coroutine_type() noexcept {
  static PyTypeObject* type = nullptr;
  if (!type) {
    type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&coroutine_spec));
    if (!type) {
      PyErr_WriteUnraisable(nullptr);
      velmora::panic("failed to create type object for `Coroutine`");
    }
  }
  return type;
}

}  // namespace

PyObject* new_coroutine(PyObject* name, const char* prefix, std::unique_ptr<Operation> operation) noexcept {
  PyTypeObject* type = coroutine_type();
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;  // the operation is dropped here, under the lock
  auto* coro = reinterpret_cast<CoroutineObject*>(self);
  coro->name = name;
  coro->prefix = prefix;
  new (&coro->operation) std::unique_ptr<Operation>(std::move(operation));
  new (&coro->waker) std::shared_ptr<Waker>();
  coro->running = false;
  return self;
}

PyObject* intern(const char* name) noexcept { return PyUnicode_InternFromString(name); }

}  // namespace velmora::py
