// Loading shared libraries while the program runs.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/library.h"

namespace quillon::platform {
namespace {

TEST(SharedLibrary, FindsWhatALoadedLibraryHasAndNamesOneThatIsMissing) {
  auto libc = SharedLibrary::load("libc.so.6");
  ASSERT_TRUE(libc.ok()) << libc.error();
  void* found = libc->find("strlen");
  ASSERT_NE(found, nullptr);
  std::size_t (*length)(const char*) = nullptr;
  // Copying the pointer's bytes avoids casting an object pointer to a function pointer, which
  // standard C++ does not guarantee to work.
  std::memcpy(&length, &found, sizeof found);
  EXPECT_EQ(length("quillon"), 7u);
  EXPECT_EQ(libc->find("quillon_no_such_function"), nullptr);

  auto missing = SharedLibrary::load("libquillon-no-such-library.so.0");
  ASSERT_FALSE(missing.ok());
  // The error text names the library that failed to load.
  EXPECT_NE(missing.error().find("libquillon-no-such-library.so.0"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace quillon::platform
