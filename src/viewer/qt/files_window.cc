/*
 * Shows two folder lists side by side, local and remote, and passes clicks on to a FileTransfer,
 * which holds the logic and answers through showPane, setInfo, setProgress and setBusy. Each pane
 * has a table view on a FileListModel that formats cells on demand. The host creates the window on
 * request and keeps a shared wake target, so that work announced through the wake callback runs in
 * the application object's thread, and only while the host exists.
 */
#include "viewer/qt/files_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <algorithm>

#include "viewer/file_list.h"

namespace quendo::viewer {
namespace {

constexpr int kFontPixels = 15;
constexpr int kColumnWidths[kFileColumns] = {300, 90, 130};

QString Text(const std::string& text) { return QString::fromStdString(text); }

QFont WindowFont(bool bold) {
  QFont font = QApplication::font();
  font.setPixelSize(kFontPixels);
  font.setBold(bold);
  return font;
}

}  // namespace

// ---- model -------------------------------------------------------------------

void FileListModel::setRows(std::vector<proto::FsEntry> rows) {
  // The reset makes the view drop its selection and indexes, which would otherwise refer to rows
  // of the previous folder.
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

int FileListModel::rowCount(const QModelIndex& parent) const {
  // The table is flat: only the invisible root has rows, so a valid parent reports none.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int FileListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kFileColumns;
}

QVariant FileListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  if (role == Qt::TextAlignmentRole) {
    return index.column() == kColumnSize ? QVariant(Qt::AlignRight | Qt::AlignVCenter)
                                         : QVariant(Qt::AlignLeft | Qt::AlignVCenter);
  }
  if (role != Qt::DisplayRole) return {};
  // Texts are made when a row becomes visible, not for the whole folder.
  const proto::FsEntry& entry = rows_[static_cast<std::size_t>(index.row())];
  switch (index.column()) {
    case kColumnName:
      return Text(rowName(entry));
    case kColumnSize:
      // Folders get an empty size cell, and a time of 0 or less leaves the time cell empty.
      return entry.Dir ? QString() : Text(fmtSize(entry.Size));
    case kColumnTime:
      return entry.Time > 0 ? Text(fmtTime(entry.Time)) : QString();
    default:
      return {};
  }
}

QVariant FileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal) return {};
  if (role == Qt::DisplayRole) return Text(std::string(columnHeading(section)));
  // Lines the size heading up with its right-aligned numbers; other headings keep the view's
  // default.
  if (role == Qt::TextAlignmentRole && section == kColumnSize) {
    return QVariant(Qt::AlignRight | Qt::AlignVCenter);
  }
  return {};
}

// ---- window ------------------------------------------------------------------

FilesWindow::FilesWindow(FileTransfer& transfer) : QWidget(nullptr), transfer_(transfer) {
  // Closing deletes the object, so a plain pointer to the window must not be used after that. The
  // child widgets go with it, as `this` is their parent.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QString::fromUtf8(kFilesTitle));
  setFont(WindowFont(false));
  buildPane(kLocalPane);
  buildPane(kRemotePane);

  upload_ = new QPushButton(QString::fromUtf8("Hochladen →"), this);
  upload_->setObjectName("upload");
  download_ = new QPushButton(QString::fromUtf8("← Herunterladen"), this);
  download_->setObjectName("download");
  connect(upload_, &QPushButton::clicked, this, [this] { transfer_.uploadSelected(); });
  connect(download_, &QPushButton::clicked, this, [this] { transfer_.downloadSelected(); });

  info_ = new QLabel(QString::fromUtf8(kInfoHelp), this);
  info_->setObjectName("info");
  progress_ = new QProgressBar(this);
  progress_->setObjectName("progress");
  progress_->setTextVisible(false);
  progress_->setRange(0, 1000);
  progress_->hide();

  resize(kClientWidth, kClientHeight);
  // Qt holds back the resize event of a hidden window until it is shown, so the first layout is
  // done by hand. It touches every widget and must come after they are all created.
  layoutFiles();
}

void FilesWindow::buildPane(FilePane pane) {
  paneWidgets& p = panes_[pane];
  const QString prefix = pane == kLocalPane ? "local" : "remote";
  p.title = new QLabel(pane == kLocalPane ? "Dieser PC" : "Fernwartungs-PC", this);
  p.title->setObjectName(prefix + "Title");
  p.title->setFont(WindowFont(true));
  p.folder = new QLineEdit(this);
  p.folder->setObjectName(prefix + "Folder");
  p.folder->setReadOnly(true);
  p.model = new FileListModel(this);
  p.list = new QTableView(this);
  p.list->setObjectName(prefix + "List");
  p.list->setModel(p.model);
  p.list->setSelectionBehavior(QAbstractItemView::SelectRows);
  p.list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  p.list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  p.list->setShowGrid(false);
  p.list->setWordWrap(false);
  // The table does not sort by itself: a click on a heading goes to the transfer, which gets the
  // pane and the column.
  p.list->setSortingEnabled(false);
  p.list->verticalHeader()->hide();
  // Fixed row heights: the view never measures 20000 rows.
  p.list->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  p.list->verticalHeader()->setDefaultSectionSize(p.list->fontMetrics().height() + 6);
  QHeaderView* header = p.list->horizontalHeader();
  header->setSectionsClickable(true);
  header->setHighlightSections(false);
  header->setStretchLastSection(false);
  for (int column = 0; column < kFileColumns; ++column) {
    p.list->setColumnWidth(column, kColumnWidths[column]);
  }
  connect(header, &QHeaderView::sectionClicked, this,
          [this, pane](int column) { transfer_.columnClicked(pane, column); });
  connect(p.list, &QTableView::doubleClicked, this,
          [this, pane](const QModelIndex&) { transfer_.doubleClicked(pane); });
}

void FilesWindow::layoutFiles() {
  const int w = width(), h = height();
  // The 24 pixels are three gaps of 8: left, middle and right. At a width of 824 each pane gets
  // 400, placed at x 8 and 416.
  const int paneWidth = (w - 24) / 2;
  for (int i = 0; i < 2; ++i) {
    const int x = 8 + i * (paneWidth + 8);
    panes_[i].title->setGeometry(x, 8, paneWidth, 20);
    panes_[i].folder->setGeometry(x, 30, paneWidth, 24);
    // The list starts at 58 and ends at h - 52, which leaves 12 pixels above the buttons. In a
    // very low window the height stops at 0 instead of going negative.
    panes_[i].list->setGeometry(x, 58, paneWidth, std::max(h - 110, 0));
  }
  upload_->setGeometry(8, h - 40, 150, 32);
  download_->setGeometry(166, h - 40, 170, 32);
  // Starts 12 pixels right of the download button, which ends at 336, and leaves 8 free at the
  // right edge.
  info_->setGeometry(348, h - 34, std::max(w - 356, 0), 24);
  progress_->setGeometry(348, h - 9, std::max(w - 356, 0), 6);
}

void FilesWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutFiles();
}

void FilesWindow::closeEvent(QCloseEvent* event) {
  // The transfer is told while the window still exists; accepting the event then leads to its
  // deletion.
  transfer_.closed();
  event->accept();
}

void FilesWindow::showPane(FilePane pane, const std::string& title, const std::string& folder,
                           const std::vector<proto::FsEntry>& rows) {
  paneWidgets& p = panes_[pane];
  p.title->setText(Text(title));
  p.folder->setText(Text(folder));
  p.model->setRows(rows);
  p.list->scrollToTop();
}

std::vector<int> FilesWindow::selectedRows(FilePane pane) {
  std::vector<int> rows;
  for (const QModelIndex& index : panes_[pane].list->selectionModel()->selectedRows()) {
    rows.push_back(index.row());
  }
  // Qt promises no order for the selected rows, so they are sorted into list order. The numbers
  // refer to the rows of the latest showPane.
  std::sort(rows.begin(), rows.end());
  return rows;
}

void FilesWindow::setInfo(const std::string& text) { info_->setText(Text(text)); }

bool FilesWindow::askYesNo(const std::string& text) {
  QMessageBox box(QMessageBox::Question, "Quendo", Text(text), QMessageBox::Yes | QMessageBox::No,
                  this);
  // Enter on its own answers No. exec runs an event loop of its own, so queued calls can still
  // arrive while the question is open.
  box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

void FilesWindow::setProgress(std::optional<TransferProgress> progress) {
  if (!progress) {
    progress_->hide();
    return;
  }
  // A total of 0 shows an empty bar instead of dividing by it. 50 of 200 bytes give 0.25, so 250
  // on the bar's scale of 1000; the clamp keeps a count beyond the total at the full mark.
  const double part =
      progress->total > 0 ? static_cast<double>(progress->done) / progress->total : 0.0;
  progress_->setValue(static_cast<int>(std::clamp(part, 0.0, 1.0) * 1000));
  progress_->show();
}

void FilesWindow::setBusy(FilePane pane, bool busy) {
  // The cursor is set on the viewport, the part that shows the rows; the headings and the rest of
  // the window keep theirs.
  QWidget* viewport = panes_[pane].list->viewport();
  if (busy) {
    viewport->setCursor(Qt::BusyCursor);
  } else {
    viewport->unsetCursor();
  }
}

// ---- host --------------------------------------------------------------------

FilesWindowHost::~FilesWindowHost() {
  if (!target_) return;
  if (FilesWindow* open = target_->window) {
    // A direct delete does not go through closeEvent, so the transfer has to be told here, before
    // the window is gone.
    transfer_.closed();
    delete open;
  }
  // Drops the host's reference, after which wakes still waiting in the event queue find nothing to
  // lock.
  target_.reset();
}

void FilesWindowHost::openFiles() {
  // An open window is brought to the front, so there is never a second one for the same transfer.
  if (FilesWindow* open = window()) {
    open->show();
    open->raise();
    open->activateWindow();
    return;
  }
  if (!target_) target_ = std::make_shared<wakeTarget>(wakeTarget{&transfer_, nullptr});
  auto* window = new FilesWindow(transfer_);
  // Entered before opened() is called, so that a wake arriving during that call already finds the
  // window.
  target_->window = window;
  window->show();
  // The callback holds only a weak pointer, so it may outlive the host. Called from another
  // thread, invokeMethod queues the inner function for the thread of qApp; the target is locked
  // there, not when the wake is sent, because the host may go away in between.
  transfer_.opened(*window, [weak = std::weak_ptr<wakeTarget>(target_)] {
    QMetaObject::invokeMethod(qApp, [weak] {
      const std::shared_ptr<wakeTarget> target = weak.lock();
      if (target && target->window) target->transfer->runQueue();
    });
  });
}

}  // namespace quendo::viewer
