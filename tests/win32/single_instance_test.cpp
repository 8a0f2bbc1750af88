/*
 * Checks that one process at a time holds an app id and that a later launch activates the holder
 * and ends. The first test uses two helper processes and reads their exit statuses; the second
 * makes its claims within this process. Both depend on ids that no other run is using.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "helpers.hpp"
#include "backends/win32/sys/single_instance.hpp"

namespace lumora::platform::win32 {
namespace {

using lumora::testing::fresh_folder;
using lumora::testing::start_helper;
using lumora::testing::wait_for_file;
using lumora::testing::wait_helper;

std::wstring unique_id() {
  return L"org.lumora.test" + std::to_wstring(GetCurrentProcessId()) + L"." +
         std::to_wstring(GetTickCount());
}

TEST(Win32SingleInstance, ASecondLaunchHandsOverToTheFirstAndEnds) {
  const auto dir = fresh_folder("instance");
  const std::wstring id = unique_id();
  const auto ready = dir / "ready", activated = dir / "activated";
  // This helper ends with 0 only if it is activated within 20 s, otherwise with 3. Its ready file
  // shows that it has the id, so the second launch must not start earlier.
  HANDLE first = start_helper({L"instance", id, ready.wstring(), activated.wstring()});
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(wait_for_file(ready, 20000));

  HANDLE second = start_helper({L"instance", id, (dir / "ready2").wstring(), (dir / "x").wstring()});
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(wait_helper(second, 20000), 10) << "the second launch ends as the later one";
  EXPECT_EQ(wait_helper(first, 20000), 0) << "the first was activated";
  std::string said;
  std::ifstream(activated) >> said;
  EXPECT_EQ(said, "activated");

  // Once the first has gone, the next launch is the first again.
  int activations = 0;
  // Comes after the wait for the first helper, because the id is free only once that process has
  // ended.
  auto next = SingleInstance::claim(std::string(id.begin(), id.end()), [&] { ++activations; });
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ((*next)->role(), SingleInstance::Role::Primary);
}

TEST(Win32SingleInstance, ClaimsAreKeptApartByIdAndReleased) {
  const std::wstring wid = unique_id();
  const std::string id(wid.begin(), wid.end());
  auto a = SingleInstance::claim(id, [] {});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)->role(), SingleInstance::Role::Primary);
  auto other = SingleInstance::claim(id + ".other", [] {});
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ((*other)->role(), SingleInstance::Role::Primary);
  (*a)->release();
  // The first claim object still exists here, so it is release() and not destruction that frees
  // the id.
  auto again = SingleInstance::claim(id, [] {});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->role(), SingleInstance::Role::Primary);
  EXPECT_FALSE(SingleInstance::claim("..", [] {}).has_value());
}

}  // namespace
}  // namespace lumora::platform::win32
