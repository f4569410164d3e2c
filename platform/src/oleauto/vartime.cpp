// DATE <-> SYSTEMTIME and DATE <-> text.
//
// A DATE is a day count from 1899-12-30 with the time of day as fraction. For
// negative values the fraction still counts forward from that day's midnight:
// -1.25 is 1899-12-29 06:00, so the day is trunc(date) and the time |fraction|.
// The calendar is the proleptic Gregorian one throughout.
#include <cmath>
#include <new>

#include "base/civil_date.h"
#include "oleauto/oleauto_internal.h"

using platform::CivilFromDays;
using platform::DaysFromCivil;
using platform::DaysInMonth;

namespace {

// The day count of DATE 0 (1899-12-30).
const int64_t kEpoch = DaysFromCivil(1899, 12, 30);

struct Parts {
  int64_t year = 0;
  unsigned month = 0, day = 0;
  int64_t dayNumber = 0;  // days since 1899-12-30
  int64_t units = 0;      // time of day in units of 1/unitsPerDay
};

// Splits a valid DATE into calendar day and time rounded to 1/unitsPerDay.
bool Split(double date, int64_t unitsPerDay, Parts* out) {
  if (!platform::oleauto::IsValidDate(date)) return false;
  const double whole = std::trunc(date);
  int64_t dayNumber = static_cast<int64_t>(whole);
  int64_t units = std::llround(std::fabs(date - whole) * static_cast<double>(unitsPerDay));
  if (units >= unitsPerDay) {
    units -= unitsPerDay;
    ++dayNumber;
  }
  CivilFromDays(dayNumber + kEpoch, &out->year, &out->month, &out->day);
  if (out->year > 9999) return false;
  out->dayNumber = dayNumber;
  out->units = units;
  return true;
}

// The DATE of a calendar day and a time of day in seconds.
double Combine(int64_t dayNumber, double seconds) {
  const double fraction = seconds / 86400.0;
  return dayNumber >= 0 ? static_cast<double>(dayNumber) + fraction : static_cast<double>(dayNumber) - fraction;
}

bool ValidDay(int64_t y, unsigned m, unsigned d) {
  return y >= 100 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= DaysInMonth(y, m);
}

void AppendNumber(std::u16string& out, int64_t value, int width) {
  char buffer[24];
  int n = 0;
  do {
    buffer[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = n; i < width; ++i) out.push_back(u'0');
  while (n > 0) out.push_back(static_cast<char16_t>(buffer[--n]));
}

// Reads text for ParseDate.
class DateReader {
 public:
  explicit DateReader(std::u16string_view text) : text_(text) {}

  size_t pos() const { return pos_; }
  void Reset(size_t pos) { pos_ = pos; }
  bool AtEnd() const { return pos_ >= text_.size(); }
  char16_t Peek() const { return AtEnd() ? u'\0' : text_[pos_]; }

  void SkipSpace() {
    while (!AtEnd() && (Peek() == u' ' || Peek() == u'\t' || Peek() == u'\r' || Peek() == u'\n' || Peek() == 0xA0))
      ++pos_;
  }
  bool Take(char16_t c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  // Up to 9 decimal digits; *digits is how many were read.
  bool Number(int64_t* value, int* digits) {
    int64_t v = 0;
    int n = 0;
    while (!AtEnd() && Peek() >= u'0' && Peek() <= u'9') {
      if (++n > 9) return false;
      v = v * 10 + (Peek() - u'0');
      ++pos_;
    }
    *value = v;
    *digits = n;
    return n > 0;
  }
  // "AM"/"PM"/"A"/"P" in any case: 1 for PM, 0 for AM, -1 when absent.
  int Meridiem() {
    const char16_t c = Peek() | 0x20;
    if (c != u'a' && c != u'p') return -1;
    ++pos_;
    if ((Peek() | 0x20) == u'm') ++pos_;
    return c == u'p' ? 1 : 0;
  }

 private:
  std::u16string_view text_;
  size_t pos_ = 0;
};

// M/D/Y, M/D/YY, Y-M-D or Y/M/D ('-' and '/' alike). Leaves the reader unchanged when absent.
bool ReadDate(DateReader& in, int64_t* dayNumber, bool* bad) {
  const size_t start = in.pos();
  int64_t a, b, c;
  int da, db, dc;
  if (!in.Number(&a, &da)) return false;
  const char16_t sep = in.Peek();
  if ((sep != u'/' && sep != u'-') || !in.Take(sep) || !in.Number(&b, &db) || !in.Take(sep) || !in.Number(&c, &dc)) {
    in.Reset(start);
    return false;
  }
  int64_t y, m, d;
  if (da >= 3) {
    y = a, m = b, d = c;
  } else {
    m = a, d = b, y = c;
    if (dc <= 2) y += y < 30 ? 2000 : 1900;
  }
  if (!ValidDay(y, static_cast<unsigned>(m), static_cast<unsigned>(d))) {
    *bad = true;
    return false;
  }
  *dayNumber = DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) - kEpoch;
  return true;
}

// h[:mm[:ss[.fff]]] [AM|PM] (the minutes may be left out only before AM/PM).
bool ReadTime(DateReader& in, double* seconds, bool* bad) {
  int64_t h, m = 0, s = 0;
  int digits;
  double fraction = 0;
  if (!in.Number(&h, &digits)) return false;
  const bool hasMinutes = in.Take(u':');
  if (hasMinutes) {
    if (!in.Number(&m, &digits)) return *bad = true, false;
    if (in.Take(u':')) {
      if (!in.Number(&s, &digits)) return *bad = true, false;
      if (in.Take(u'.')) {
        int64_t f;
        if (!in.Number(&f, &digits)) return *bad = true, false;
        fraction = static_cast<double>(f) / std::pow(10.0, digits);
      }
    }
  }
  in.SkipSpace();
  const int meridiem = in.Meridiem();
  if ((!hasMinutes && meridiem < 0) || m > 59 || s > 59) return *bad = true, false;
  if (meridiem >= 0) {
    if (h > 12) return *bad = true, false;
    h = h % 12 + (meridiem == 1 ? 12 : 0);
  } else if (h > 23) {
    return *bad = true, false;
  }
  *seconds = static_cast<double>(h * 3600 + m * 60 + s) + fraction;
  return true;
}

}  // namespace

namespace platform::oleauto {

HRESULT FormatDate(double date, std::u16string* text) {
  Parts p;
  if (!Split(date, 86400, &p)) return DISP_E_OVERFLOW;
  text->clear();
  if (p.dayNumber != 0) {
    AppendNumber(*text, p.month, 1);
    text->push_back(u'/');
    AppendNumber(*text, p.day, 1);
    text->push_back(u'/');
    AppendNumber(*text, p.year, 4);
  }
  if (p.units != 0 || p.dayNumber == 0) {
    if (!text->empty()) text->push_back(u' ');
    const int64_t hour = p.units / 3600;
    AppendNumber(*text, hour % 12 == 0 ? 12 : hour % 12, 1);
    text->push_back(u':');
    AppendNumber(*text, p.units / 60 % 60, 2);
    text->push_back(u':');
    AppendNumber(*text, p.units % 60, 2);
    text->append(hour < 12 ? u" AM" : u" PM");
  }
  return S_OK;
}

HRESULT ParseDate(std::u16string_view text, double* date) {
  DateReader in(text);
  bool bad = false;
  int64_t dayNumber = 0;
  double seconds = 0;
  in.SkipSpace();
  const bool hasDate = ReadDate(in, &dayNumber, &bad);
  if (bad) return DISP_E_TYPEMISMATCH;
  if (hasDate) {
    in.SkipSpace();
    if (!in.Take(u'T')) in.SkipSpace();
  }
  const bool hasTime = ReadTime(in, &seconds, &bad);
  if (bad || (!hasDate && !hasTime)) return DISP_E_TYPEMISMATCH;
  in.SkipSpace();
  if (!in.AtEnd()) return DISP_E_TYPEMISMATCH;
  *date = Combine(dayNumber, seconds);
  return IsValidDate(*date) ? S_OK : DISP_E_OVERFLOW;
}

}  // namespace platform::oleauto

INT SystemTimeToVariantTime(LPSYSTEMTIME lpSystemTime, DOUBLE* pvtime) {
  if (!lpSystemTime || !pvtime) return FALSE;
  const SYSTEMTIME& st = *lpSystemTime;
  if (!ValidDay(st.wYear, st.wMonth, st.wDay) || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59) return FALSE;
  const int64_t dayNumber = DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kEpoch;
  *pvtime = Combine(dayNumber, st.wHour * 3600.0 + st.wMinute * 60.0 + st.wSecond);
  return TRUE;
}

INT VariantTimeToSystemTime(DOUBLE vtime, LPSYSTEMTIME lpSystemTime) {
  if (!lpSystemTime) return FALSE;
  Parts p;
  if (!Split(vtime, 86400000, &p)) return FALSE;
  SYSTEMTIME& st = *lpSystemTime;
  st.wYear = static_cast<WORD>(p.year);
  st.wMonth = static_cast<WORD>(p.month);
  st.wDay = static_cast<WORD>(p.day);
  // 1899-12-30 was a Saturday (6, with Sunday 0).
  st.wDayOfWeek = static_cast<WORD>(((p.dayNumber + 6) % 7 + 7) % 7);
  st.wHour = static_cast<WORD>(p.units / 3600000);
  st.wMinute = static_cast<WORD>(p.units / 60000 % 60);
  st.wSecond = static_cast<WORD>(p.units / 1000 % 60);
  st.wMilliseconds = static_cast<WORD>(p.units % 1000);
  return TRUE;
}
