// A file window without widgets: records what the file logic shows and
// answers its questions from a script. Used on the thread that plays the
// window's thread.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "viewer/file_transfer.h"

namespace quendo::testutil {

class RecordingFilesView final : public viewer::FilesView {
 public:
  struct Shown {
    std::string title, folder;
    std::vector<proto::FsEntry> rows;
  };

  void showPane(viewer::FilePane pane, const std::string& title, const std::string& folder,
                const std::vector<proto::FsEntry>& rows) override {
    panes[pane] = {title, folder, rows};
  }
  std::vector<int> selectedRows(viewer::FilePane pane) override { return selection[pane]; }
  void setInfo(const std::string& text) override { infos.push_back(text); }
  bool askYesNo(const std::string& text) override {
    questions.push_back(text);
    if (answers.empty()) return false;
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
  }
  void setProgress(std::optional<viewer::TransferProgress> p) override { progress.push_back(p); }
  void setBusy(viewer::FilePane pane, bool on) override { busy[pane] = on; }

  // Selects the rows showing these names.
  void Select(viewer::FilePane pane, const std::vector<std::string>& names) {
    selection[pane].clear();
    for (std::size_t i = 0; i < panes[pane].rows.size(); ++i) {
      for (const auto& n : names) {
        if (panes[pane].rows[i].Name == n) selection[pane].push_back(static_cast<int>(i));
      }
    }
  }
  std::vector<std::string> Names(viewer::FilePane pane) const {
    std::vector<std::string> out;
    for (const auto& e : panes[pane].rows) out.push_back(e.Name);
    return out;
  }
  std::string Info() const { return infos.empty() ? std::string() : infos.back(); }

  Shown panes[2];
  std::vector<int> selection[2];
  std::vector<std::string> infos;
  std::deque<bool> answers;  // for askYesNo; No once used up
  std::vector<std::string> questions;
  std::vector<std::optional<viewer::TransferProgress>> progress;
  bool busy[2] = {false, false};
};

}  // namespace quendo::testutil
