// The master's side of the device access password: when the device asks
// ("need_pw"), answer with the password remembered from an earlier prompt of
// this viewer run, or show a prompt; close the prompt without answering when
// the device decides on its own ("consent", "pw_done").
//
// The prompt itself is the toolkit's (PromptWindow); this class holds the
// rules, so they are tested without a display.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "viewer/monitors.h"

namespace quendo::viewer {

// Everything the prompt shows.
struct PromptTexts {
  std::string title;     // window title
  std::string question;  // the line above the field
  std::string connect;   // button that sends the typed password
  std::string without;   // button that declines
};
PromptTexts promptTexts(std::string_view label, bool wrong);

// Passwords are cut to this many UTF-16 units, as the prompt field holds.
inline constexpr std::size_t kMaxPasswordUnits = 255;
// The first kMaxPasswordUnits UTF-16 units of a UTF-8 text (a character
// that would be split is left out).
std::string cutPassword(std::string_view utf8);

class PromptWindow {
 public:
  virtual ~PromptWindow() = default;
  // Shows a top-most prompt (callable from any thread). `done` is called
  // exactly once when the prompt ends, with the typed text or empty when
  // declined or closed. False when no prompt can be shown; `done` is then
  // never called.
  virtual bool Open(const PromptTexts& texts, std::function<void(std::string)> done) = 0;
  // Closes the open prompt, if any (callable from any thread); its `done`
  // still runs.
  virtual void Close() = 0;
};

class DevicePrompt {
 public:
  DevicePrompt(PromptWindow& window, SendFn send);

  // A "need_pw" arrived; `wrong` when its text is "wrong". Returns at once.
  void onNeedPassword(std::string_view label, bool wrong);
  // The device decided: close the prompt and send nothing for it.
  void closeDevicePrompt();

 private:
  void askDevicePassword(std::string_view label, bool wrong);
  void finished(std::string answer);
  void sendPassword(const std::string& text);

  PromptWindow& window_;
  const SendFn send_;

  std::atomic<bool> open_{false};               // a prompt is showing
  std::atomic<bool> closed_by_program_{false};  // the device closed it

  std::mutex remembered_mu_;  // guards remembered_
  std::string remembered_;    // last answer sent; empty: nothing remembered
};

}  // namespace quendo::viewer
