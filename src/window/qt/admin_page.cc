// The "Administrator" tab of the agent window: signing in at the relay and
// the address book with its search, completion and the connection to a PC.
// The account (sign-in, book, viewer start) is viewer::Admin; this file is
// the page over it.
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include "proto/device_id.h"
#include "viewer/admin.h"
#include "window/qt/controls.h"
#include "window/qt/main_window.h"

namespace quendo::window {
namespace {

// Sets a flag for the life of the object: the page changes its own fields,
// and their notifications must not act on that.
class fillingScope {
 public:
  // The earlier value is kept so that scopes may nest: an inner one started while the flag is true
  // leaves it true, and only the outermost lowers it.
  explicit fillingScope(bool& flag) : flag_(flag), before_(flag) { flag_ = true; }
  ~fillingScope() { flag_ = before_; }
  fillingScope(const fillingScope&) = delete;
  fillingScope& operator=(const fillingScope&) = delete;

 private:
  bool& flag_;
  bool before_;
};

}  // namespace

// Needs the controls of both administrator pages to exist, and must run once: a second run would
// connect each signal again, so one click on "save" would save twice.
void MainWindow::connectAdminPage() {
  connect(button(Control::kSignIn), &QPushButton::clicked, this, [this] { onLogin(); });
  connect(button(Control::kSave), &QPushButton::clicked, this, [this] { onSave(); });
  connect(button(Control::kNew), &QPushButton::clicked, this, [this] { onNew(); });
  connect(button(Control::kDelete), &QPushButton::clicked, this, [this] { onDelete(); });
  connect(button(Control::kConnect), &QPushButton::clicked, this, [this] { onConnect(); });
  connect(button(Control::kSignOut), &QPushButton::clicked, this, [this] { onSignOut(); });
  connect(button(Control::kReport), &QPushButton::clicked, this, [this] { onReport(); });
  connect(button(Control::kChangePassword), &QPushButton::clicked, this,
          [this] { openPasswordDialog(); });
  // textChanged also reports changes made by the program, even while nobody is signed in; onSearch
  // reads the account's book, hence the test.
  connect(edit(Control::kSearch), &QLineEdit::textChanged, this, [this] {
    if (signedIn()) onSearch();
  });
  QTreeWidget* book = list();
  connect(book->header(), &QHeaderView::sectionClicked, this, [this](int column) {
    if (column >= 0 && column < kBookColumns) sortBy(column);
  });
  // Clearing the selection raises this signal too. selected() is then -1 and the fields keep what
  // they hold.
  connect(book, &QTreeWidget::itemSelectionChanged, this, [this] {
    if (selected() >= 0) fillFields();
  });
  // The row may have been selected before and its fields edited since, which raises no new
  // selection signal. Filling them again makes onConnect use the row that was clicked.
  connect(book, &QTreeWidget::itemDoubleClicked, this, [this] {
    fillFields();
    onConnect();
  });
  // textEdited reports typing only, not setEditText, and activated reports only a choice by the
  // user. The filter sits on the inner line edit because that is the object receiving the keys.
  for (Control c : {Control::kCustomer, Control::kDevice}) {
    QComboBox* box = combo(c);
    connect(box->lineEdit(), &QLineEdit::textEdited, this, [this, box] { comboEdited(box); });
    connect(box, &QComboBox::activated, this,
            [this, box](int index) { comboChosen(box, box->itemText(index)); });
    box->lineEdit()->installEventFilter(this);
  }
  for (Control c : {Control::kUserName, Control::kPassword, Control::kSearch, Control::kID}) {
    edit(c)->installEventFilter(this);
  }
}

// Compares object addresses. A combo box is recognised by its line edit, matching where
// connectAdminPage installed the filter.
EnterTarget MainWindow::enterTarget(QObject* watched) const {
  if (watched == controls_.at(Control::kUserName)) return EnterTarget::kUserName;
  if (watched == controls_.at(Control::kPassword)) return EnterTarget::kPassword;
  if (watched == controls_.at(Control::kSearch)) return EnterTarget::kSearch;
  if (watched == controls_.at(Control::kID)) return EnterTarget::kID;
  if (watched == combo(Control::kCustomer)->lineEdit()) return EnterTarget::kCustomer;
  if (watched == combo(Control::kDevice)->lineEdit()) return EnterTarget::kDevice;
  return EnterTarget::kOther;
}

void MainWindow::onLogin() {
  if (!account()) {
    setWrappedText(label(Control::kSignInMessage), qs("Fehler: " + deps_.adminError));
    return;
  }
  // One sign-in at a time (Enter in the fields while one runs).
  if (!button(Control::kSignIn)->isEnabled()) return;
  // The fields are read here, before the task starts, so that the task works on copies and touches
  // no widget.
  const std::string user = fieldText(edit(Control::kUserName)->text());
  const std::string password = fieldText(edit(Control::kPassword)->text());
  const bool remember = static_cast<QCheckBox*>(control(Control::kStaySignedIn))->isChecked();
  // The task holds its own share of the account, which keeps the object alive until the attempt
  // has ended.
  std::shared_ptr<viewer::Admin> admin = account();
  startSignIn([admin, user, password, remember] { return admin->Login(user, password, remember); });
}

// Tries the stored sign-in without any sign on the page: a failure posts nothing and shows no
// message, so the form simply stays. Success takes the same way through loginFinished as a typed
// sign-in.
void MainWindow::tryRemembered() {
  if (!account()) return;
  std::shared_ptr<viewer::Admin> admin = account();
  tasks_.start([this, admin](std::stop_token) {
    if (!admin->TryRemembered()) return;
    {
      // The result is stored before loginFinished is posted, and the lock is released first. A
      // default Error means success.
      std::lock_guard lock(signInMu_);
      signInDone_ = true;
      signInError_ = Error();
    }
    post([this] { loginFinished(); });
  });
}

// Disabling the button is also the lock against a second attempt, since onLogin tests it;
// loginFinished enables it again after success and failure alike.
void MainWindow::startSignIn(std::function<Error()> attempt) {
  setWrappedText(label(Control::kSignInMessage), "Prüfe Anmeldung ...");
  button(Control::kSignIn)->setEnabled(false);
  tasks_.start([this, attempt = std::move(attempt)](std::stop_token) {
    Error err = attempt();
    {
      std::lock_guard lock(signInMu_);
      signInDone_ = true;
      signInError_ = std::move(err);
    }
    post([this] { loginFinished(); });
  });
}

void MainWindow::loginFinished() {
  Error err;
  {
    std::lock_guard lock(signInMu_);
    // Each stored result is consumed once. If two attempts end before the first posted call runs,
    // that call takes the later result and the second call finds nothing to do.
    if (!signInDone_) return;
    signInDone_ = false;
    err = std::move(signInError_);
  }
  button(Control::kSignIn)->setEnabled(true);
  // The password leaves the field after a failure as well; the user name stays for the next try.
  edit(Control::kPassword)->clear();
  if (err) {
    setWrappedText(label(Control::kSignInMessage), qs(err.message()));
    return;
  }
  setWrappedText(label(Control::kSignInMessage), QString());
  // Switching to the current tab again exchanges the form for the signed-in page. Someone who has
  // moved to the other tab meanwhile is not pulled back.
  if (tab_ == kTabAdministrator) switchTab(kTabAdministrator);
}

// Rebuilds the list from the account's book under the current search text and selects the entry
// with the given ID, if it still has a row. Needs an account. Entry pointers taken from book_
// earlier must not be used afterwards, so callers pass a copied ID.
void MainWindow::refreshBook(const std::string& select) {
  book_.load(account()->Book(), fieldText(edit(Control::kSearch)->text()));
  QTreeWidget* view = list();
  {
    // Emptying the list is no choice of the administrator's.
    const QSignalBlocker quiet(view);
    view->clear();
  }
  for (std::size_t r = 0; r < book_.rowCount(); ++r) {
    const auto texts = book_.rowTexts(r);
    // The view owns the new item and appends it, so row r of the list is row r of book_.
    // selected() and selectRow rely on that match.
    new QTreeWidgetItem(view, {qs(texts[0]), qs(texts[1]), qs(texts[2])});
  }
  const auto headings = book_.headings();
  view->setHeaderLabels({qs(headings[0]), qs(headings[1]), qs(headings[2])});
  // Signals are live again here, so selecting the row also fills the entry fields.
  if (const int row = book_.rowOf(select); row >= 0) selectRow(row);
  setLabel(Control::kAccountLine, "Angemeldet als " + account()->User());
  fillCustomerCombo("");
  fillDeviceCombo("");
}

// The row must exist, as the item is used without a test; callers pass a row found by rowOf or row
// 0 of a one-row list.
void MainWindow::selectRow(int row) {
  QTreeWidgetItem* item = list()->topLevelItem(row);
  list()->setCurrentItem(item);
  item->setSelected(true);
  list()->scrollToItem(item);
}

// Gives -1 for no selection and for a row book_ does not know. Callers hand the result straight to
// entryAt and test for null.
int MainWindow::selected() const {
  const QList<QTreeWidgetItem*> items = list()->selectedItems();
  if (items.isEmpty()) return -1;
  const int row = list()->indexOfTopLevelItem(items.front());
  return book_.entryAt(row) != nullptr ? row : -1;
}

void MainWindow::setBookMessage(const std::string& text) {
  setWrappedText(label(Control::kBookMessage), qs(text));
}

void MainWindow::onSearch() {
  const viewer::Entry* before = book_.entryAt(selected());
  refreshBook(before != nullptr ? before->ID : std::string());
  const std::string search = fieldText(edit(Control::kSearch)->text());
  const std::string message = searchMessage(search, book_.rowCount(), book_.entryAt(0));
  // With a single hit and something to say about it, the entry goes into the fields at once, ready
  // for onConnect.
  if (!message.empty() && book_.rowCount() == 1) {
    selectRow(0);
    fillFields();
  }
  setBookMessage(message);
}

// Turns a searched ID into the start of a new entry, but only when the list is empty; with any row
// showing, the fields stay untouched.
void MainWindow::takeSearchID() {
  const std::string id = searchID(fieldText(edit(Control::kSearch)->text()));
  if (id.empty() || book_.rowCount() != 0) return;
  {
    fillingScope filling(filling_);
    combo(Control::kCustomer)->setEditText("");
    combo(Control::kDevice)->setEditText("");
    edit(Control::kID)->setText(qs(proto::FormatID(id)));
  }
  setBookMessage(kTakenIDText);
  combo(Control::kCustomer)->setFocus();
}

// The tree widget's own sorting is off, so a click on a heading has to rebuild rows and headings
// through refreshBook.
void MainWindow::sortBy(int column) {
  book_.sortBy(column);
  const viewer::Entry* entry = book_.entryAt(selected());
  refreshBook(entry != nullptr ? entry->ID : std::string());
}

void MainWindow::fillFields() {
  const viewer::Entry* entry = book_.entryAt(selected());
  if (entry == nullptr) return;
  {
    fillingScope filling(filling_);
    combo(Control::kCustomer)->setEditText(qs(entry->Customer));
    combo(Control::kDevice)->setEditText(qs(entry->Device));
    edit(Control::kID)->setText(qs(proto::FormatID(entry->ID)));
  }
  // Must follow the customer's text, from which the device list is built; refill keeps the device
  // name just set.
  fillDeviceCombo("");
}

// Replaces the list under a field without changing its text. Clearing an editable box empties the
// field, and the first item added becomes current: with "No" typed and "Nordbad" kept first, the
// field would jump to "Nordbad" unless the text were put back. Returns how many names were kept,
// which decides whether the list opens.
int MainWindow::refill(QComboBox* box, const std::vector<std::string>& names,
                       const std::string& filter) {
  fillingScope filling(filling_);
  const QString text = box->currentText();
  const std::vector<std::string> kept = filterNames(names, filter);
  box->clear();
  for (const std::string& name : kept) box->addItem(qs(name));
  box->setEditText(text);
  box->lineEdit()->setCursorPosition(static_cast<int>(text.size()));
  return static_cast<int>(kept.size());
}

int MainWindow::fillCustomerCombo(const std::string& filter) {
  return refill(combo(Control::kCustomer), book_.customerNames(), filter);
}

int MainWindow::fillDeviceCombo(const std::string& filter) {
  const std::string customer = fieldText(combo(Control::kCustomer)->currentText());
  return refill(combo(Control::kDevice), book_.deviceNames(customer), filter);
}

void MainWindow::fillID() {
  const std::string customer = fieldText(combo(Control::kCustomer)->currentText());
  const std::string device = fieldText(combo(Control::kDevice)->currentText());
  // Without a match the ID field stays as it is, so naming a new device does not erase an ID
  // already typed.
  if (std::optional<std::string> id = book_.idOf(customer, device)) {
    fillingScope filling(filling_);
    edit(Control::kID)->setText(qs(*id));
  }
}

void MainWindow::dropDown(QComboBox* box, bool open) {
  // The list opens below the field and leaves the typing to it.
  QCompleter* completer = box->completer();
  // A request to open an empty list ends in the other branch and hides it.
  if (open && box->count() > 0) {
    completer->setCompletionPrefix(QString());
    completer->complete();
  } else if (completer->popup() != nullptr) {
    completer->popup()->hide();
  }
}

void MainWindow::comboEdited(QComboBox* box) {
  if (filling_) return;
  const std::string text = fieldText(box->currentText());
  int matched = 0;
  // Typing a customer only renews the device list; the device and ID fields keep their contents,
  // unlike after a choice from the list in comboChosen.
  if (box == combo(Control::kCustomer)) {
    matched = fillCustomerCombo(text);
    fillDeviceCombo("");
  } else {
    matched = fillDeviceCombo(text);
    fillID();
  }
  // After the field's own handling of the key, which may have closed the
  // list.
  QTimer::singleShot(0, box, [this, box, matched] { dropDown(box, matched > 0); });
}

void MainWindow::comboChosen(QComboBox* box, const QString& chosen) {
  if (filling_ || chosen.isEmpty()) return;
  if (box == combo(Control::kCustomer)) {
    {
      // The old device and ID belonged to the previous customer, so both are emptied before the
      // new customer's devices are offered.
      fillingScope filling(filling_);
      box->setEditText(chosen);
      combo(Control::kDevice)->setEditText("");
      edit(Control::kID)->clear();
    }
    if (fillDeviceCombo("") > 0) {
      combo(Control::kDevice)->setFocus();
      QComboBox* devices = combo(Control::kDevice);
      // Deferred until the current event is done, like the opening in comboEdited; the box as
      // context cancels the call if it is destroyed first.
      QTimer::singleShot(0, devices, [this, devices] { dropDown(devices, true); });
    }
    return;
  }
  {
    fillingScope filling(filling_);
    box->setEditText(chosen);
  }
  // Runs after the chosen text is in the field, because fillID looks the ID up by what the two
  // fields contain.
  fillID();
}

// The ID is passed on as typed, with whatever grouping it has; onConnect normalises it separately
// to find the row.
viewer::Entry MainWindow::fieldsEntry() const {
  return {fieldText(combo(Control::kCustomer)->currentText()),
          fieldText(combo(Control::kDevice)->currentText()), fieldText(edit(Control::kID)->text()),
          0};
}

void MainWindow::onSave() {
  Result<viewer::Entry> stored = account()->Save(fieldsEntry());
  if (!stored.ok()) {
    setBookMessage(stored.error().message());
    return;
  }
  setBookMessage("");
  // Selects by the ID of the stored entry, not by the typed text. After an error the fields remain
  // for correction.
  refreshBook(stored->ID);
}

void MainWindow::onNew() {
  {
    fillingScope filling(filling_);
    combo(Control::kCustomer)->setEditText("");
    combo(Control::kDevice)->setEditText("");
    edit(Control::kID)->clear();
  }
  // The resulting selection signal finds no row, so it does not refill the fields emptied above.
  list()->clearSelection();
  fillCustomerCombo("");
  fillDeviceCombo("");
  combo(Control::kCustomer)->setFocus();
}

void MainWindow::onDelete() {
  const viewer::Entry* entry = book_.entryAt(selected());
  if (entry == nullptr) return;
  // A copy, since the pointer depends on book_, which a refresh could reload while the question is
  // open.
  const viewer::Entry doomed = *entry;
  if (!messageYesNo(deleteQuestion(doomed))) return;
  account()->Delete(doomed.ID);
  refreshBook("");
  // refreshBook preserves the field texts, so the deleted entry would otherwise still stand there
  // and could be saved again.
  onNew();
}

// Connects to what the fields say, not to the selected row, so an ID without a book entry can be
// tried too.
void MainWindow::onConnect() {
  const viewer::Entry fields = fieldsEntry();
  if (Error err = account()->Connect(fields)) {
    setBookMessage(err.message());
    return;
  }
  setBookMessage("");
  refreshBook(proto::NormalizeID(fields.ID));
}

void MainWindow::onSignOut() {
  account()->Logout();
  // The tab stays the same; the switch brings the sign-in form back.
  switchTab(kTabAdministrator);
}

void MainWindow::onReport() {
  // The callback is optional; without one the button does nothing.
  if (deps_.openReport) deps_.openReport(account()->Book());
}

}  // namespace quendo::window
