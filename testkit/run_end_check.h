// Runs a piece of a run that must end early and hands back how it ended, so a
// failure path is checked in-process like any other result.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "support/run_end.h"

namespace keldrune::testing {

template <class F>
RunEnd run_end_of(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const RunEnd& end) {
    return end;
  }
  ADD_FAILURE() << "the run went on";
  return RunEnd(-1, "(the run went on)");
}

}  // namespace keldrune::testing
