// BackgroundTask beside run_together on the data-parallel pool, as the open
// uses them: the caller's run_together has a task that waits for the
// background task, and the background task runs a run_together of its own.
// A pool thread that waits inside the background task must never take up
// the caller's waiting task: that wait would sit on top of the task it
// waits for, on one thread, and the open would never return.
#include "src/storage/run_together.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

namespace zv {
namespace {

#if !defined(ZV_RUN_TOGETHER_PLAIN_THREADS)

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Yields until `holds` is true or `limit` has passed; its last answer.
template <class Holds>
bool wait_until(Holds&& holds, milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!holds()) {
    if (Clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

struct Scene {
  std::atomic<int> pieces_running{0};
  std::atomic<bool> release_piece{false};
  std::atomic<bool> set_up{false};
  // Set by a task of the caller's run_together that a thread of the
  // background task took up: the fault itself.
  std::atomic<bool> taken_by_background{false};
  std::atomic<std::thread::id> background_thread{};
  std::atomic<bool> in_background{false};  // the background task is running
};

// Three threads: the caller, the one that runs the background task, and one
// that takes the second piece of the background task's run_together and
// holds it. The first thread's own piece then ends, and that thread waits
// for the held piece, free to take other tasks, while the caller starts a
// run_together of two tasks: one (on the caller) holds on for a while, the
// other waits for the background task.
void play(Scene& s) {
  tbb::task_arena arena(3);
  arena.execute([&] {
    const std::thread::id caller = std::this_thread::get_id();
    BackgroundTask background;
    background.start([&] {
      s.background_thread = std::this_thread::get_id();
      s.in_background = true;
      auto piece = [&] {
        ++s.pieces_running;
        if (!wait_until([&] { return s.pieces_running.load() == 2; }, milliseconds(5000))) return;
        if (std::this_thread::get_id() != s.background_thread.load())
          (void)wait_until([&] { return s.release_piece.load(); }, milliseconds(20000));
      };
      run_together(piece, piece);
      s.in_background = false;
    });
    s.set_up = wait_until([&] { return s.pieces_running.load() == 2; }, milliseconds(5000));
    std::atomic<bool> held{false};
    auto task = [&] {
      if (std::this_thread::get_id() == caller && !held.exchange(true)) {
        // Long enough for an idle thread to take the other task.
        std::this_thread::sleep_for(milliseconds(300));
        s.release_piece = true;
        return;
      }
      if (s.in_background.load() && std::this_thread::get_id() == s.background_thread.load())
        s.taken_by_background = true;
      background.wait();
    };
    run_together(task, task);
    s.release_piece = true;
  });
}

TEST(BackgroundTask, AThreadWaitingInsideItNeverTakesUpATaskThatWaitsForIt) {
  // A third thread even on a machine of two cores.
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 3);
  for (int round = 0; round < 5; ++round) {
    auto s = std::make_shared<Scene>();
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    // Its own thread: a deadlocked one cannot be joined.
    std::thread([s, d = std::move(done)]() mutable {
      play(*s);
      d.set_value();
    }).detach();
    if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      std::fprintf(stderr,
                   "run_together_test: round %d never ended; a thread of the background task "
                   "took up the task waiting for it: %s\n",
                   round, s->taken_by_background ? "yes" : "no");
      std::fflush(stderr);
      // The deadlocked threads hold the pool: the process cannot end normally.
      std::_Exit(1);
    }
    if (!s->set_up) GTEST_SKIP() << "the pool gave fewer than three threads";
    EXPECT_FALSE(s->taken_by_background) << "round " << round;
  }
}

#endif

}  // namespace
}  // namespace zv
