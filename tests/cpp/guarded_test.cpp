#include "core/guarded.h"

#include <gtest/gtest.h>

#include "printers.h"

#include <stdexcept>

namespace quillon {
namespace {

TEST(Guarded, LocksAndUpdatesTheValue) {
  Guarded<int> counter("counter poisoned", 1);
  {
    auto locked = counter.lock();
    ASSERT_TRUE(locked);
    **locked += 41;
  }
  auto again = counter.lock();
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, 42);
}

TEST(Guarded, UnwindingHolderPoisonsTheLockWithItsText) {
  Guarded<int> counter("counter poisoned");
  EXPECT_THROW(
      {
        auto locked = counter.lock();
        ASSERT_TRUE(locked);
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  EXPECT_TRUE(counter.poisoned());
  auto after = counter.lock();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), Error::fault("counter poisoned"));
}

TEST(Guarded, LockTakenDuringUnrelatedUnwindingDoesNotPoison) {
  Guarded<int> counter("counter poisoned");
  struct LocksInDestructor {
    Guarded<int>& target;
    ~LocksInDestructor() { (void)target.lock(); }
  };
  EXPECT_THROW(
      {
        LocksInDestructor locker{counter};
        throw std::runtime_error("elsewhere");
      },
      std::runtime_error);
  EXPECT_FALSE(counter.poisoned());
}

}  // namespace
}  // namespace quillon
