// Legacy objects on several threads (ThreadSanitizer runs these): two groups
// read at once; the first ChannelGroups, Collection and display-page calls of
// a new recording made at once; marks added while others read them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "legacy_test_support.h"
#include "platform/com.h"

namespace sorv::legacy::testing {
namespace {

// Each test lets several threads call into one recording through OnThreads, which returns once all
// have finished. Results go into a slot per thread or into the recording's own collections, and
// the test thread then compares them with each other or with fixed counts.
class LegacyThreads : public LegacyTest {};

// Runs f on n threads that start together, each in the multithreaded
// apartment.
template <class F>
void OnThreads(int n, F f) {
  // Each thread counts itself in, then yields until the count is n, so the calls in f overlap
  // instead of an early thread finishing before a late one is created.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      ++ready;
      while (ready.load() < n) std::this_thread::yield();
      // A failed ASSERT in f returns from f alone, so CoUninitialize still runs.
      f(i);
      CoUninitialize();
    });
  }
  for (std::thread& t : threads) t.join();
}

TEST_F(LegacyThreads, TwoGroupsReadAtOnce) {
  ComPtr<IRecording> recording = OpenCompound(sorv::testing::TypicalZrf());
  // Sized before the threads start, and thread i appends to sums[i] only, so the slots need no
  // lock.
  std::vector<std::vector<double>> sums(4);
  OnThreads(4, [&](int i) {
    // Threads 0 and 2 read group 1, threads 1 and 3 group 2, so each group has two readers whose
    // sums must agree.
    ComPtr<IChannelGroup> group = GroupAt(recording, i % 2 + 1);
    ComPtr<IChannelInfo> channel = ChannelAt(group, 1);
    auto list = ChannelList({channel});
    for (LONG reduction : {1, 500, 7}) {
      SAFEARRAY* result = nullptr;
      ASSERT_EQ(S_OK, group->GetScaledMuxData(&list.m_psa, 1, 1, 2000, reduction, &result));
      double sum = 0;
      for (double v : Elements<double>(result)) sum += v;
      sums[static_cast<size_t>(i)].push_back(sum);
      SafeArrayDestroy(result);
    }
  });
  EXPECT_EQ(sums[0], sums[2]);
  EXPECT_EQ(sums[1], sums[3]);
}

TEST_F(LegacyThreads, FirstCallsOfANewRecordingAtOnce) {
  for (int round = 0; round < 3; ++round) {
    ComPtr<IRecording> recording = OpenCompound(sorv::testing::TypicalZrf(200));
    std::vector<LONG> counts(6, -1);
    OnThreads(6, [&](int i) {
      switch (i % 3) {
        case 0: {
          ComPtr<IChannelGroups> groups;
          recording->get_ChannelGroups(&groups);
          counts[static_cast<size_t>(i)] = CountOf(groups.Get());
          break;
        }
        case 1:
          counts[static_cast<size_t>(i)] = CountOf(CollectionOf<ITimemarks>(recording, zelRecColTriggers).Get()) +
                                           CountOf(CollectionOf<IVoiceMarks>(recording, zelRecColVoicemarks).Get());
          break;
        default: {
          counts[static_cast<size_t>(i)] = CountOf(CollectionOf<IDisplayPages>(recording, zelRecColDisplayPages).Get());
          // The comment is read from the file on each get and kept on put:
          // racing callers each get a whole text.
          for (int k = 0; k < 20; ++k) {
            Bstr comment;
            recording->get_Comment(&comment);
            const std::u16string text = Text(comment);
            // A text that is neither the file's nor the one put turns the count into -2, which
            // fails the comparison after the join.
            if (text != u"typical" && text != u"changed") counts[static_cast<size_t>(i)] = -2;
            recording->put_Comment(Bstr(u"changed"));
          }
          break;
        }
      }
    });
    // Threads 0 and 3 count groups, 1 and 4 triggers plus voice marks, 2 and 5 display pages; -1
    // would be a slot never filled.
    EXPECT_EQ(std::vector<LONG>({2, 4, 2, 2, 4, 2}), counts) << round;
  }
}

TEST_F(LegacyThreads, MarksAddedWhileOthersRead) {
  ComPtr<IRecording> recording = OpenCompound(sorv::testing::TypicalZrf(200));
  ComPtr<IMarkers> markers = CollectionOf<IMarkers>(recording, zelRecColMarkers);
  ComPtr<IBookmarks> bookmarks = CollectionOf<IBookmarks>(recording, zelRecColBookmarks);
  // Thread 0 adds markers and thread 1 bookmarks while threads 2 and 3 only read; a lost addition
  // would leave fewer than 2 + 50.
  OnThreads(4, [&](int i) {
    for (int k = 0; k < 50; ++k) {
      if (i == 0) markers->Add(10.0 + k);
      if (i == 1) {
        ComPtr<IBookmark> added;
        bookmarks->Add(20.0 + k, Bstr(u"b"), &added);
      }
      LONG first = 0, last = 0;
      markers->GetIndicesFromTime(0, 100, &first, &last);
      ComPtr<IUnknown> all;
      bookmarks->get__NewEnum(&all);
    }
  });
  EXPECT_EQ(2 + 50, CountOf(markers.Get()));
  EXPECT_EQ(2 + 50, CountOf(bookmarks.Get()));
}

}  // namespace
}  // namespace sorv::legacy::testing
