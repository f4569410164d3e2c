// The day of the year, with the Gregorian leap year rule.
#include "model/day_of_year.h"

#include <gtest/gtest.h>

namespace {

using sorv::model::DayOfYear;

TEST(DayOfYearTest, Table) {
  struct Row {
    int year, month, day, expected;
  };
  const Row rows[] = {
      {2000, 3, 1, 61},  {1900, 3, 1, 60}, {2001, 1, 1, 1},   {2000, 2, 29, 60},
      {2004, 12, 31, 366}, {2003, 12, 31, 365}, {1600, 3, 1, 61}, {2100, 3, 1, 60},
      {2000, 0, 1, 0},   {2000, 13, 1, 0}, {2000, -1, 1, 0},
  };
  for (const Row& r : rows)
    EXPECT_EQ(r.expected, DayOfYear(r.year, r.month, r.day)) << r.year << "-" << r.month << "-" << r.day;
}

}  // namespace
