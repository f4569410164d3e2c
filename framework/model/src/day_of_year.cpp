// The day of the year of a calendar date.
#include "model/day_of_year.h"

namespace sorv::model {

int DayOfYear(int year, int month, int day) {
  static constexpr int kCommon[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
  static constexpr int kLeap[13] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366};
  if (month < 1 || month > 12) return 0;
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return day + (leap ? kLeap : kCommon)[month - 1];
}

}  // namespace sorv::model
