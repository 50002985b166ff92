// Independent tasks of one operation on the data-parallel pool: a few run at
// once until all have finished (a pool of one thread runs them one after
// another, in no set order), or one runs beside the caller's own work until
// the caller waits for it. Used by the open's passes over the stored records
// and the index partitions. Each task must be safe beside the others.
#pragma once

#include <thread>
#include <utility>

#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

// The pool library is not instrumented for ThreadSanitizer, whose reports of
// its internal task hand-off would hide real ones; under it the tasks run on
// plain threads instead.
#if defined(__SANITIZE_THREAD__)
#define ZV_RUN_TOGETHER_PLAIN_THREADS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZV_RUN_TOGETHER_PLAIN_THREADS 1
#endif
#endif

namespace zv {

template <class... Fs>
void run_together(Fs&&... fs) {
#if defined(ZV_RUN_TOGETHER_PLAIN_THREADS)
  std::thread threads[] = {std::thread(std::forward<Fs>(fs))...};
  for (std::thread& t : threads) t.join();
#else
  tbb::parallel_invoke(std::forward<Fs>(fs)...);
#endif
}

// One task started beside the caller's work, waited for by wait() or, at the
// latest, by the destructor: whatever the task reads must outlive this.
// Owned by one thread; wait() may be called from a task of the caller's own
// run_together.
//
// The task runs isolated: a pool thread that waits inside it (on its own
// run_together) takes only the task's own pieces meanwhile. Were it to take
// up a task of the caller's that waits for this one, the wait would sit on
// top of the very task it waits for, on the same thread, and never end.
class BackgroundTask {
 public:
  BackgroundTask() = default;
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;
  ~BackgroundTask() { wait(); }

  template <class F>
  void start(F&& f) {
    wait();
#if defined(ZV_RUN_TOGETHER_PLAIN_THREADS)
    thread_ = std::thread(std::forward<F>(f));
#else
    group_.run([body = std::forward<F>(f)] { tbb::this_task_arena::isolate([&body] { body(); }); });
#endif
    started_ = true;
  }

  void wait() {
    if (!started_) return;
    started_ = false;
#if defined(ZV_RUN_TOGETHER_PLAIN_THREADS)
    thread_.join();
#else
    group_.wait();
#endif
  }

 private:
#if defined(ZV_RUN_TOGETHER_PLAIN_THREADS)
  std::thread thread_;
#else
  tbb::task_group group_;
#endif
  bool started_ = false;
};

}  // namespace zv
