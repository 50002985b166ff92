// Ends the running test when a step it cannot go on without has failed (a
// folder that would not open because the disk is full, say). A helper that
// returns the opened object cannot ASSERT; handing back a null would let the
// test crash on it, which hides the error that caused it. So the helper
// records the failure and throws, and the test framework ends the test there
// and reports it. Call it on the test's own thread only. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace zv::testing {

struct TestStopped : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The value of `r`, or the end of the test with `what` and r's error.
template <class R>
auto take_or_stop(R r, const std::string& what) {
  if (!r.ok()) {
    const std::string message = what + ": " + r.error().message();
    ADD_FAILURE() << message;
    throw TestStopped(message);
  }
  return std::move(r).value();
}

}  // namespace zv::testing
