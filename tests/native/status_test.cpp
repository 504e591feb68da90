/*
 * Checks the message text and numeric value of the status codes, feeding in unassigned and extreme
 * integers as well to exercise the fallback text.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "velqor.h"

TEST(ErrorMessage, EveryCodeHasItsFixedText) {
  const struct {
    velqor_status status;
    const char* message;
  } cases[] = {
      {STATUS_OK, "no error"},
      {STATUS_INVALID_ARGUMENT, "invalid dimensions or null pointer"},
      {STATUS_NO_MEMORY, "memory allocation failed"},
      {STATUS_NON_FINITE, "input contains non-finite numeric values"},
      {STATUS_BAD_RIDGE, "ridge must be a finite nonnegative number"},
      {5, "unknown error"},
      {INT_MAX, "unknown error"},
      {-1, "unknown error"},
      {INT_MIN, "unknown error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(velqor_error_message(c.status)), c.message) << "status " << c.status;
    // Both sides are const char*, so this compares addresses: repeated calls must return the same
    // storage.
    EXPECT_EQ(velqor_error_message(c.status), velqor_error_message(c.status));
  }
  // Pins the numbers, which callers may have compiled in.
  EXPECT_EQ(STATUS_OK, 0);
  EXPECT_EQ(STATUS_INVALID_ARGUMENT, 1);
  EXPECT_EQ(STATUS_NO_MEMORY, 2);
  EXPECT_EQ(STATUS_NON_FINITE, 3);
  EXPECT_EQ(STATUS_BAD_RIDGE, 4);
}
