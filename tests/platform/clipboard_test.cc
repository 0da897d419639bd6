/*
 * Checks how clipboard text is cleaned and how changes made by other programs are told apart from
 * the program's own writes. The first tests call ClipboardText directly; the others drive a fake
 * desktop, where CopyFromOtherProgram plays the foreign program and SetText the text arriving from
 * the peer. Both SetText and the watchers work with one last known text shared across the process,
 * which is what suppresses echoes and repeats. The last two tests run WatchClipboard on a second
 * thread and cover its two ways to end, a stop request and a failing handler.
 */
#include "platform/clipboard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/fake/fake_desktop.h"

namespace quendo::platform {
namespace {

TEST(ClipboardTextTest, CutsAtNulRepairsUtf8AndCapsUnits) {
  // The explicit length 8 keeps the NUL and what follows it in the string. The literals are split
  // after some hex escapes because a following "b" or "e" would be read as another hex digit.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {std::string("vor\0nach", 8), "vor"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},                                                     // invalid byte
      {"\xc3\x28", "\xef\xbf\xbd("},                             // broken sequence
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
      {"Gr\xc3\xbc\xc3\x9f"
       "e \xf0\x9f\x98\x80",
       "Gr\xc3\xbc\xc3\x9f"
       "e \xf0\x9f\x98\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ClipboardText(in), out);
}

TEST(ClipboardTextTest, LongTextKeepsTheFirstUnits) {
  const std::string five_million(5000000, 'x');
  EXPECT_EQ(ClipboardText(five_million).size(), kClipboardUnitLimit);

  // A character of two units that straddles the limit reads as unpaired.
  std::string straddling(kClipboardUnitLimit - 1, 'x');
  // The emoji is four bytes in UTF-8 but two UTF-16 units, so the text is one unit over the limit.
  // The cut leaves half a pair, which becomes U+FFFD with three bytes: limit - 1 + 3.
  straddling += "\xf0\x9f\x98\x80";
  const std::string text = ClipboardText(straddling);
  EXPECT_EQ(text.size(), kClipboardUnitLimit - 1 + 3);
  EXPECT_EQ(text.substr(text.size() - 3), "\xef\xbf\xbd");
}

class WatcherTest : public testing::Test {
 protected:
  // The last known text outlives a single test, so without the reset a text left by an earlier
  // test could count as already known.
  void SetUp() override { ResetLastKnownClipboardTextForTest(); }

  // The order of these members matters: desktop_ takes the address of record_, and clipboard_
  // refers into desktop_.
  fake::DesktopRecord record_;
  fake::FakeDesktop desktop_{&record_};
  Clipboard& clipboard_ = desktop_.clipboard();
};

TEST_F(WatcherTest, TextPresentAtStartIsNotReported) {
  desktop_.CopyFromOtherProgram("schon da");
  ClipboardWatcher watcher(clipboard_);
  EXPECT_EQ(watcher.Poll(), std::nullopt);
  desktop_.CopyFromOtherProgram("neu");
  EXPECT_EQ(watcher.Poll(), "neu");
  EXPECT_EQ(watcher.Poll(), std::nullopt);
}

TEST_F(WatcherTest, TextWrittenBySetTextIsNotEchoed) {
  ClipboardWatcher watcher(clipboard_);
  ASSERT_TRUE(clipboard_.SetText("vom Administrator").ok());
  EXPECT_EQ(watcher.Poll(), std::nullopt);
  EXPECT_EQ(LastKnownClipboardText(), "vom Administrator");
}

TEST_F(WatcherTest, TextFromThePeerIsBoundedBeforeItIsWritten) {
  // 16 MiB from the other side: only the first kClipboardUnitLimit units
  // reach this desktop, and the watcher does not send them back.
  ClipboardWatcher watcher(clipboard_);
  ASSERT_TRUE(clipboard_.SetText(std::string(16 << 20, 'x')).ok());
  EXPECT_EQ(clipboard_.ReadText().value().size(), kClipboardUnitLimit);
  EXPECT_EQ(watcher.Poll(), std::nullopt);
  ASSERT_TRUE(clipboard_.SetText(std::string("vor\0nach", 8)).ok());
  EXPECT_EQ(clipboard_.ReadText().value(), "vor");
}

TEST_F(WatcherTest, SameTextCopiedTwiceIsReportedOnce) {
  ClipboardWatcher watcher(clipboard_);
  desktop_.CopyFromOtherProgram("zweimal");
  EXPECT_EQ(watcher.Poll(), "zweimal");
  // This is a new change on the clipboard, but the text equals the last known one, so Poll stays
  // silent.
  desktop_.CopyFromOtherProgram("zweimal");
  EXPECT_EQ(watcher.Poll(), std::nullopt);
}

TEST_F(WatcherTest, FailedReadsAndEmptyTextsAreSkippedForGood) {
  ClipboardWatcher watcher(clipboard_);
  desktop_.FailClipboardRead(Error::New("OpenClipboard: busy"));
  desktop_.CopyFromOtherProgram("gesperrt");
  EXPECT_EQ(watcher.Poll(), std::nullopt);
  desktop_.FailClipboardRead({});
  EXPECT_EQ(watcher.Poll(), std::nullopt);  // that change was looked at once

  desktop_.CopyFromOtherProgram("");
  EXPECT_EQ(watcher.Poll(), std::nullopt);
  // The same text as in the failed read is reported now, which shows that the failure did not
  // store it as known.
  desktop_.CopyFromOtherProgram("gesperrt");
  EXPECT_EQ(watcher.Poll(), "gesperrt");
}

TEST_F(WatcherTest, WatchersShareTheLastKnownText) {
  ClipboardWatcher first(clipboard_);
  ClipboardWatcher second(clipboard_);
  desktop_.CopyFromOtherProgram("einmal");
  EXPECT_EQ(first.Poll(), "einmal");
  EXPECT_EQ(second.Poll(), std::nullopt);
}

TEST_F(WatcherTest, WatchClipboardEndsOnStop) {
  // A promise takes one value; a second report would throw out of the thread and end the process.
  // The copies below therefore repeat a single text.
  std::promise<std::string> reported;
  std::jthread watcher([&](std::stop_token stop) {
    WatchClipboard(
        clipboard_, stop,
        [&](const std::string& text) {
          reported.set_value(text);
          return Error();
        },
        std::chrono::milliseconds(1));
  });
  // The watcher ignores what is there when it starts, so copy until it
  // has seen a change; the repeats are the same text and stay unreported.
  auto future = reported.get_future();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    desktop_.CopyFromOtherProgram("weiter");
  } while (future.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(future.get(), "weiter");
  watcher.request_stop();
  watcher.join();  // returns because the watcher honours its stop signal
}

TEST_F(WatcherTest, WatchClipboardEndsWhenTheHandlerFails) {
  std::atomic<int> calls = 0;
  // Stop is never requested on this source, so only the handler's error can end the watch.
  std::stop_source never;
  auto done = std::async(std::launch::async, [&] {
    WatchClipboard(
        clipboard_, never.get_token(),
        [&](const std::string&) {
          ++calls;
          return Error::New("send failed");
        },
        std::chrono::milliseconds(1));
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Changing texts make the count meaningful: a watcher that carried on after the error would find
  // more to report and push calls above 1.
  int copies = 0;
  do {
    desktop_.CopyFromOtherProgram(std::to_string(++copies));  // a new text each time
  } while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quendo::platform
