// The options struct across header versions: a caller's struct_size decides
// how much of it the library writes and reads, so that a program compiled
// against an older header (a shorter struct) or a newer one (a longer one)
// keeps working. The shorter struct lives in a heap block of exactly its
// size, so that AddressSanitizer catches a read or write beyond it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "oracle.h"
#include "velqor.h"

using velqor_test::make_problem;
using velqor_test::Problem;

namespace {

constexpr double kUntouched = -12345.0;

// A struct of a newer header: this one with fields after its own.
struct NewerOptions {
  velqor_options known;
  unsigned char later[24];
};

// A heap block of exactly `size` bytes, filled with `fill`.
struct Block {
  explicit Block(std::size_t size, unsigned char fill)
      : bytes(static_cast<unsigned char*>(std::malloc(size)), std::free) {
    std::memset(bytes.get(), fill, size);
  }
  velqor_options* options() { return reinterpret_cast<velqor_options*>(bytes.get()); }
  std::unique_ptr<unsigned char, decltype(&std::free)> bytes;
};

// The settings every case asks for besides the defaults: other values than
// the defaults, so that a field read from the wrong place shows.
void set_fields(velqor_options* options) {
  options->transform = VELQOR_TRANSFORM_UNIT;
  options->normalize = 0;
  options->threads = 2;
  options->min_thread_work = 0;
}

std::vector<double> scores_with(const Problem& p, const velqor_options* options,
                                velqor_status expected) {
  std::vector<double> scores(p.n_pred, kUntouched);
  EXPECT_EQ(velqor_scores_ext_core(p.x.data(), p.y.data(), p.n_obs, p.n_pred, options,
                                   scores.data(), nullptr),
            expected);
  std::vector<double> run(p.n_pred, kUntouched);
  velqor_run_report report;
  EXPECT_EQ(velqor_scores_run_core(p.x.data(), p.y.data(), p.n_obs, p.n_pred, options, run.data(),
                                   nullptr, &report),
            expected);
  EXPECT_EQ(std::memcmp(run.data(), scores.data(), run.size() * sizeof(double)), 0);
  return scores;
}

}  // namespace

TEST(OptionsLayout, DefaultOptionsRecordsTheHeadersSize) {
  velqor_options options;
  std::memset(&options, 7, sizeof options);
  EXPECT_EQ(velqor_default_options(&options), STATUS_OK);
  EXPECT_EQ(options.struct_size, sizeof(velqor_options));
  EXPECT_EQ(velqor_default_options(nullptr), STATUS_INVALID_ARGUMENT);
  // The first layout holds every field this header has.
  EXPECT_GE(VELQOR_OPTIONS_MIN_SIZE, offsetof(velqor_options, stop_context) + sizeof(void*));
  EXPECT_LE(VELQOR_OPTIONS_MIN_SIZE, sizeof(velqor_options));
}

TEST(OptionsLayout, InitWritesOnlyTheCallersSize) {
  // Shorter than the first layout, or too large for any: refused, nothing
  // written.
  for (std::size_t size : {std::size_t{0}, sizeof(std::size_t), VELQOR_OPTIONS_MIN_SIZE - 1,
                           std::size_t{VELQOR_OPTIONS_MAX_SIZE + 1}, ~std::size_t{0}}) {
    Block block(sizeof(velqor_options), 0xAB);
    EXPECT_EQ(velqor_options_init(block.options(), size), STATUS_INVALID_ARGUMENT) << size;
    for (std::size_t b = 0; b < sizeof(velqor_options); ++b) {
      ASSERT_EQ(block.bytes.get()[b], 0xAB) << size << ", byte " << b;
    }
  }

  velqor_options full;
  ASSERT_EQ(velqor_default_options(&full), STATUS_OK);

  // An older header's struct: the defaults in its bytes, and no byte more.
  Block old(VELQOR_OPTIONS_MIN_SIZE, 0xAB);
  ASSERT_EQ(velqor_options_init(old.options(), VELQOR_OPTIONS_MIN_SIZE), STATUS_OK);
  EXPECT_EQ(old.options()->struct_size, VELQOR_OPTIONS_MIN_SIZE);
  EXPECT_EQ(std::memcmp(old.bytes.get() + sizeof(std::size_t),
                        reinterpret_cast<const unsigned char*>(&full) + sizeof(std::size_t),
                        VELQOR_OPTIONS_MIN_SIZE - sizeof(std::size_t)),
            0);

  // A newer header's struct: the defaults this library knows, zero after.
  NewerOptions newer;
  std::memset(&newer, 0xAB, sizeof newer);
  ASSERT_EQ(velqor_options_init(&newer.known, sizeof newer), STATUS_OK);
  EXPECT_EQ(newer.known.struct_size, sizeof newer);
  EXPECT_EQ(newer.known.threads, 1);
  EXPECT_EQ(newer.known.poll_milliseconds, 50);
  for (unsigned char b : newer.later) EXPECT_EQ(b, 0);
}

TEST(OptionsLayout, ScoringReadsOnlyTheCallersSize) {
  const Problem p = make_problem(40, 30, 5);
  velqor_options full;
  velqor_default_options(&full);
  set_fields(&full);
  const std::vector<double> expected = scores_with(p, &full, STATUS_OK);
  ASSERT_NE(expected[0], kUntouched);

  // An older header's struct: read within its size, the rest defaulted.
  Block old(VELQOR_OPTIONS_MIN_SIZE, 0xAB);
  ASSERT_EQ(velqor_options_init(old.options(), VELQOR_OPTIONS_MIN_SIZE), STATUS_OK);
  set_fields(old.options());
  EXPECT_EQ(scores_with(p, old.options(), STATUS_OK), expected);

  // A newer header's struct whose later fields keep their zero defaults.
  NewerOptions newer;
  ASSERT_EQ(velqor_options_init(&newer.known, sizeof newer), STATUS_OK);
  set_fields(&newer.known);
  EXPECT_EQ(scores_with(p, &newer.known, STATUS_OK), expected);

  // Refused with nothing written: a later field this library cannot honour
  // (any nonzero byte beyond its own), or a size no layout has: a struct
  // never filled by velqor_default_options(), or one laid out as before
  // struct_size existed (normalize and absolute_kappa 1 read as a size).
  newer.later[sizeof newer.later - 1] = 1;
  for (double s : scores_with(p, &newer.known, STATUS_INVALID_ARGUMENT)) EXPECT_EQ(s, kUntouched);
  newer.later[sizeof newer.later - 1] = 0;
  std::size_t before_struct_size = 0;
  const int flags[2] = {1, 1};
  std::memcpy(&before_struct_size, flags, sizeof before_struct_size);
  for (std::size_t size : {std::size_t{0}, VELQOR_OPTIONS_MIN_SIZE - 1,
                           std::size_t{VELQOR_OPTIONS_MAX_SIZE + 1}, before_struct_size}) {
    velqor_options short_size = full;
    short_size.struct_size = size;
    for (double s : scores_with(p, &short_size, STATUS_INVALID_ARGUMENT)) {
      EXPECT_EQ(s, kUntouched) << size;
    }
  }
}
