/*
 * Checks Guarded<T>, a value behind a lock that can be poisoned. lock() returns a result whose
 * double dereference reaches the value. A holder destroyed by an exception poisons the lock, so
 * each later lock returns Error::fault with the text given at construction. A lock merely taken
 * during someone else's unwinding leaves it healthy, and try_lock() gives an empty optional while
 * another holder exists.
 */
#include "core/guarded.h"

#include <gtest/gtest.h>

#include "printers.h"

#include <stdexcept>
#include <thread>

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
    // The lock is taken and dropped inside a destructor that runs only because of the throw, so
    // the unwinding began before this holder existed.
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

TEST(Guarded, TryLockGivesNothingWhileHeldAndTheFaultOncePoisoned) {
  Guarded<int> counter("counter poisoned", 5);
  {
    auto held = counter.lock();
    ASSERT_TRUE(held);
    // Tried from another thread because this one holds the lock.
    std::thread other([&] { EXPECT_FALSE(counter.try_lock().has_value()); });
    other.join();
  }
  auto free = counter.try_lock();
  ASSERT_TRUE(free.has_value());
  ASSERT_TRUE(*free);
  EXPECT_EQ(***free, 5);
  // Releases the lock, so the next try_lock succeeds and its holder can then be unwound.
  free.reset();
  // Unwinding a holder obtained by try_lock poisons just as one from lock does.
  EXPECT_THROW(
      {
        auto locked = counter.try_lock();
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  auto poisoned = counter.try_lock();
  ASSERT_TRUE(poisoned.has_value());
  ASSERT_FALSE(*poisoned);
  EXPECT_EQ(poisoned->error(), Error::fault("counter poisoned"));
}

}  // namespace
}  // namespace quillon
