/*
 * Answers the device's request for its access password, from memory or through a prompt.
 * onNeedPassword sends the remembered answer or opens the window, whose callback finished trims,
 * stores and sends what was typed. closeDevicePrompt marks the close as the program's own, which
 * makes finished drop the answer. remembered_ is shared under its mutex, and the two flags are
 * atomics.
 */
#include "viewer/device_prompt.h"

#include <algorithm>
#include <utility>

namespace quendo::viewer {

PromptTexts promptTexts(std::string_view label, bool wrong) {
  PromptTexts texts;
  texts.title = "Quendo - Zugangspasswort";
  texts.question = wrong ? std::string("Das Passwort war falsch. Bitte erneut eingeben:")
                         : "Zugangspasswort für \"" + std::string(label) + "\":";
  texts.connect = "Verbinden";
  texts.without = "Ohne Passwort (Rückfrage am PC)";
  return texts;
}

// Walks whole sequences by their lead byte, so the cut falls between characters: after 254 ASCII
// letters a four-byte character would need units 255 and 256 and is left out.
std::string cutPassword(std::string_view utf8) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    std::size_t length = 1;
    if (lead >= 0xF0) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
    }
    const std::size_t needed = length == 4 ? 2 : 1;  // beyond U+FFFF: a surrogate pair
    if (units + needed > kMaxPasswordUnits) break;
    units += needed;
    i += length;
  }
  // A sequence cut short at the end of the text can carry i past its size.
  return std::string(utf8.substr(0, std::min(i, utf8.size())));
}

DevicePrompt::DevicePrompt(PromptWindow& window, SendFn send)
    : window_(window), send_(std::move(send)) {}

void DevicePrompt::onNeedPassword(std::string_view label, bool wrong) {
  std::string remembered;
  {
    std::lock_guard lock(remembered_mu_);
    // Forgets the refused password, or the next request would send it again.
    if (wrong) remembered_.clear();
    remembered = remembered_;
  }
  if (remembered.empty() || wrong) {
    askDevicePassword(label, wrong);
    return;
  }
  sendPassword(remembered);
}

void DevicePrompt::askDevicePassword(std::string_view label, bool wrong) {
  closed_by_program_ = false;
  open_ = true;
  if (!window_.Open(promptTexts(label, wrong),
                    [this](std::string answer) { finished(std::move(answer)); })) {
    open_ = false;
    // Without a prompt the callback does not run, so the empty answer goes out here.
    sendPassword("");
  }
}

void DevicePrompt::finished(std::string answer) {
  open_ = false;
  if (closed_by_program_) return;
  answer = cutPassword(answer);
  {
    std::lock_guard lock(remembered_mu_);
    remembered_ = answer;
  }
  sendPassword(answer);
}

void DevicePrompt::closeDevicePrompt() {
  if (!open_) return;
  // Set before Close, whose callback reads it in finished.
  closed_by_program_ = true;
  window_.Close();
}

void DevicePrompt::sendPassword(const std::string& text) {
  proto::Message message;
  message.Type = "pw";
  message.Text = text;
  (void)send_(message);  // without a connection the session's end is reported elsewhere
}

}  // namespace quendo::viewer
