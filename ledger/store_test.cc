#include "ledger/store.h"

#include <gtest/gtest.h>

namespace keldrune {
namespace {

TEST(Store, Placeholder) { SUCCEED(); }

}  // namespace
}  // namespace keldrune
