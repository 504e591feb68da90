// The header's version is the package's (DESCRIPTION's Version field), and
// the library says the same at run time.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "velqor.h"

TEST(Version, HeaderMatchesTheDescriptionFile) {
  std::ifstream description(VELQOR_DESCRIPTION_FILE);
  ASSERT_TRUE(description.good()) << VELQOR_DESCRIPTION_FILE;
  std::string line, version;
  while (std::getline(description, line)) {
    // rfind with position 0 matches only at the start of the line, so a field whose name merely
    // contains "Version:" is passed over.
    if (line.rfind("Version:", 0) == 0) {
      // Skips the 8 characters of "Version:"; the extraction then drops surrounding whitespace.
      // Without such a line, version stays empty.
      std::istringstream(line.substr(8)) >> version;
      break;
    }
  }
  EXPECT_EQ(version, VELQOR_VERSION_STRING);
  std::ostringstream from_numbers;
  from_numbers << VELQOR_VERSION_MAJOR << '.' << VELQOR_VERSION_MINOR << '.'
               << VELQOR_VERSION_PATCH;
  EXPECT_EQ(from_numbers.str(), VELQOR_VERSION_STRING);
  // For example, 1.2.3 would give 10203.
  EXPECT_EQ(VELQOR_VERSION_NUMBER,
            VELQOR_VERSION_MAJOR * 10000 + VELQOR_VERSION_MINOR * 100 + VELQOR_VERSION_PATCH);
}

TEST(Version, LibraryMatchesTheHeader) {
  EXPECT_EQ(velqor_version(), VELQOR_VERSION_NUMBER);
  // Compares the characters, not the pointers.
  EXPECT_STREQ(velqor_version_string(), VELQOR_VERSION_STRING);
}
