// The day of the year of a calendar date, for the recordings' UTC times.
#pragma once

namespace sorv::model {

// The day of the year of a date (1 January is 1), with the Gregorian leap
// year rule. 0 for a month outside 1..12. The day is not checked.
int DayOfYear(int year, int month, int day);

}  // namespace sorv::model
