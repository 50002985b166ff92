#include "python/src/call_frame.h"

#include <vector>

#include "platform/panic.h"
#include "python/src/embedded_python_testing.h"
#include "python/src/exceptions.h"
#include "python/src/trampoline.h"
#include "src/foundation/error.h"

namespace zv::py {
namespace {

using testing::EmbeddedPython;

class CallFrameTest : public EmbeddedPython {
 protected:
  struct Case {
    const char* name;
    bool panics;
    PyObject* expected;
  };
  static std::vector<Case> cases() {
    return {{"core error", false, exception_class(ExcClass::kBusyError)},
            {"panic", true, panic_exception_class()}};
  }

  // Runs body(case) under the trampoline with the gate entered and expects
  // the case's exception, the lock held again and the gate empty.
  template <class Body>
  void expect_raised_and_undone(OperationGate& gate, Body body) {
    for (const Case& c : cases()) {
      PyObject* out = call_trampoline([&]() -> PyResult<PyRef> {
        std::unique_ptr<GateGuard> guard = gate.enter();
        if (!guard) return py_fail(PyErr::lazy(PyExc_RuntimeError, "database is closing"));
        return body(c);
      });
      EXPECT_EQ(out, nullptr) << c.name;
      EXPECT_TRUE(PyErr_ExceptionMatches(c.expected)) << c.name;
      PyErr_Clear();
      // Running Python code needs the lock back.
      EXPECT_TRUE(truth("sum([1, 2]) == 3")) << c.name;
      EXPECT_TRUE(gil_attached()) << c.name;
      EXPECT_EQ(gate.active(), 0u) << c.name;
    }
  }
};

// A body that releases the lock, then fails or panics.
TEST_F(CallFrameTest, GuardsUndoThemselvesOnErrorAndPanic) {
  auto gate = OperationGate::create();
  expect_raised_and_undone(*gate, [](const Case& c) -> PyResult<PyRef> {
    ReleaseGil unlocked;
    if (c.panics) panic("inside the core call");
    return py_fail(core_error(ZolvaError::not_initialized()));
  });
  gate->begin_close();
  EXPECT_TRUE(gate->closing());
}

// A batch whose search panics on a pool thread, or fails: the exception
// reaches the calling thread.
TEST_F(CallFrameTest, BatchPanicOrErrorReachesTheCaller) {
  auto gate = OperationGate::create();
  expect_raised_and_undone(*gate, [](const Case& c) -> PyResult<PyRef> {
    ZV_ASSIGN_OR_RETURN(std::vector<int> values,
                        run_batch_unlocked<int>(64, lib::BatchErrorPick::kLeftmost, [&](size_t i) -> ZolvaResult<int> {
                          if (i != 40) return static_cast<int>(i);
                          if (c.panics) panic("inside a batch search");
                          return make_unexpected(ZolvaError::not_initialized());
                        }));
    return PyRef::steal(PyLong_FromSize_t(values.size()));
  });
}

}  // namespace
}  // namespace zv::py
