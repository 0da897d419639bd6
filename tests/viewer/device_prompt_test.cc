/*
 * Drives the password prompt with a fake window and a recording send function. A request enters
 * through onNeedPassword, the test plays the user through Answer, and the callback kept by the
 * window leads back into the prompt object and out as a "pw" message, whose text lands in sent_.
 * The tests pin down when a password is reused, when the user is asked again and when nothing may
 * be sent. The length limit is checked on cutPassword alone and again on a typed answer.
 */
#include "viewer/device_prompt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quendo::viewer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A prompt the test answers by hand.
class FakePromptWindow : public PromptWindow {
 public:
  bool Open(const PromptTexts& texts, std::function<void(std::string)> done) override {
    // The callback is dropped uncalled here, so the prompt object has to produce the answer
    // itself.
    if (!can_open) return false;
    shown.push_back(texts);
    done_ = std::move(done);
    return true;
  }
  void Close() override {
    ++closes;
    Answer("");  // a closed window ends like the close button
  }
  void Answer(const std::string& text) {
    // done_ is emptied before the call, so a second Answer does nothing and a callback that opens
    // the window again keeps its new callback.
    if (auto done = std::exchange(done_, nullptr)) done(text);
  }
  bool open() const { return done_ != nullptr; }

  bool can_open = true;
  std::vector<PromptTexts> shown;
  int closes = 0;

 private:
  std::function<void(std::string)> done_;
};

class DevicePromptTest : public ::testing::Test {
 protected:
  FakePromptWindow window_;
  std::vector<std::string> sent_;  // Text of every "pw" sent
  // Declared last because it is handed window_ and a lambda that writes sent_; both must outlive
  // it.
  DevicePrompt prompt_{window_, [this](const proto::Message& m) {
                         EXPECT_EQ(m.Type, "pw");
                         sent_.push_back(m.Text);
                         return Error{};
                       }};
};

TEST_F(DevicePromptTest, TheRememberedPasswordAnswersWithoutAPrompt) {
  prompt_.onNeedPassword("Büro (123 456 789)", false);
  ASSERT_EQ(window_.shown.size(), 1u);
  EXPECT_EQ(window_.shown[0].title, "Quendo - Zugangspasswort");
  EXPECT_EQ(window_.shown[0].question, "Zugangspasswort für \"Büro (123 456 789)\":");
  window_.Answer("geheim ");
  prompt_.onNeedPassword("Büro (123 456 789)", false);
  EXPECT_EQ(window_.shown.size(), 1u);
  // The trailing blank survives both times: the text goes out as typed, not trimmed.
  EXPECT_THAT(sent_, ElementsAre("geheim ", "geheim "));
}

TEST_F(DevicePromptTest, AWrongPasswordIsForgottenAndAskedAgain) {
  prompt_.onNeedPassword("PC", false);
  window_.Answer("falsch");
  prompt_.onNeedPassword("PC", true);
  ASSERT_EQ(window_.shown.size(), 2u);
  EXPECT_EQ(window_.shown[1].question, "Das Passwort war falsch. Bitte erneut eingeben:");
  window_.Answer("richtig");
  EXPECT_THAT(sent_, ElementsAre("falsch", "richtig"));
}

TEST_F(DevicePromptTest, DecliningSendsAnEmptyAnswerAndPromptsNextTime) {
  prompt_.onNeedPassword("PC", false);
  EXPECT_EQ(window_.shown[0].without, "Ohne Passwort (Rückfrage am PC)");
  window_.Answer("");
  prompt_.onNeedPassword("PC", false);
  EXPECT_EQ(window_.shown.size(), 2u);
  // One entry, not two: the second prompt is still open and unanswered.
  EXPECT_THAT(sent_, ElementsAre(""));
}

TEST_F(DevicePromptTest, TheDevicesDecisionClosesThePromptWithoutAnAnswer) {
  prompt_.onNeedPassword("PC", false);
  prompt_.closeDevicePrompt();
  EXPECT_EQ(window_.closes, 1);
  EXPECT_FALSE(window_.open());
  // Close() does run the callback with "", the same text as declining, yet here it must not be
  // sent.
  EXPECT_THAT(sent_, IsEmpty());
  prompt_.closeDevicePrompt();  // no prompt: nothing to close
  EXPECT_EQ(window_.closes, 1);
  // The next prompt answers normally again.
  prompt_.onNeedPassword("PC", false);
  window_.Answer("x");
  EXPECT_THAT(sent_, ElementsAre("x"));
}

TEST_F(DevicePromptTest, WithoutAPromptWindowTheAnswerIsEmpty) {
  window_.can_open = false;
  prompt_.onNeedPassword("PC", false);
  EXPECT_THAT(sent_, ElementsAre(""));
}

TEST(CutPassword, KeepsAtMost255Utf16Units) {
  EXPECT_EQ(cutPassword(std::string(300, 'a')), std::string(255, 'a'));
  // Six bytes in UTF-8 but three units, so the limit does not count bytes.
  EXPECT_EQ(cutPassword("äöü"), "äöü");
  // U+1F511 takes two units: 254 + 2 would pass the limit.
  EXPECT_EQ(cutPassword(std::string(254, 'a') + "\U0001F511"), std::string(254, 'a'));
  // 253 + 2 is exactly 255, so the pair stays whole and the "b" is the unit that goes.
  EXPECT_EQ(cutPassword(std::string(253, 'a') + "\U0001F511b"),
            std::string(253, 'a') + "\U0001F511");
}

TEST_F(DevicePromptTest, LongAnswersAreCut) {
  prompt_.onNeedPassword("PC", false);
  window_.Answer(std::string(256, 'p'));
  EXPECT_THAT(sent_, ElementsAre(std::string(255, 'p')));
}

}  // namespace
}  // namespace quendo::viewer
