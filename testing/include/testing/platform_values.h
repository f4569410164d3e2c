// Values and checks that the platform layer's tests share: SYSTEMTIME values
// and tables of formatted texts.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/types.h"
#include "platform/utf.h"

namespace sorv::testing {

// A SYSTEMTIME with the given fields; wDayOfWeek is 0.
inline SYSTEMTIME SystemTime(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0,
                             WORD milliseconds = 0) {
  SYSTEMTIME time{};
  time.wYear = year;
  time.wMonth = month;
  time.wDay = day;
  time.wHour = hour;
  time.wMinute = minute;
  time.wSecond = second;
  time.wMilliseconds = milliseconds;
  return time;
}

// A text a call produced and the text it should have produced.
struct TextCase {
  std::u16string got;
  const char16_t* want;
};

// Expects every case's text, naming the case (its index) that differs.
inline void ExpectTexts(const std::vector<TextCase>& cases) {
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(platform::ToUtf8(cases[i].want), platform::ToUtf8(cases[i].got)) << "case " << i;
}

}  // namespace sorv::testing
