// The administrator page with the address book on the offscreen platform:
// saving, searching with its messages and Enter, sorting by a heading,
// completion in the customer and PC-name fields, deleting with its
// question, connecting.
#include <gmock/gmock.h>

#include <QAbstractItemView>
#include <QCompleter>
#include <QHeaderView>
#include <QTimer>

#include "window_fixture.h"

namespace quendo::window {
namespace {

using ::testing::ElementsAre;

// Signs in at the Admin directly, without the sign-in page, and starts with three entries, none of
// them used yet. The helpers turn lists and fields into strings joined by "|", so that a test
// compares whole rows at once.
class BookTest : public WindowTest {
 protected:
  void SetUp() override {
    // Login returns an error that is false on success. A failed ASSERT in SetUp keeps the test
    // body from running.
    ASSERT_FALSE(admin_->Login("admin", "correct-horse", false));
    for (const viewer::Entry& e : std::vector<viewer::Entry>{
             {"Bäckerei Huber", "Kasse", "123456789", 0},
             {"bäckerei huber", "Büro", "555000111", 0},
             {"Zahnarzt Roth", "Empfang", "777888999", 0},
         }) {
      ASSERT_TRUE(admin_->Save(e).ok());
    }
    // Comes last: the window was built before SetUp, and the page is to open with the account
    // signed in and the entries saved.
    window_->switchTab(kTabAdministrator);
  }

  std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (int r = 0; r < book()->topLevelItemCount(); ++r) {
      const QTreeWidgetItem* item = book()->topLevelItem(r);
      out.push_back((item->text(0) + "|" + item->text(1) + "|" + item->text(2)).toStdString());
    }
    return out;
  }
  std::vector<std::string> items(QComboBox* combo) {
    std::vector<std::string> out;
    for (int i = 0; i < combo->count(); ++i) out.push_back(combo->itemText(i).toStdString());
    return out;
  }
  // Customer, PC name and ID as they stand in the edit fields; "||" means that the three are
  // empty.
  std::string fields() {
    return (box(Control::kCustomer)->currentText() + "|" + box(Control::kDevice)->currentText() +
            "|" + field(Control::kID)->text())
        .toStdString();
  }
  // Goes through retype, so the old search text is removed first and the new one arrives key by
  // key, as the window would get it from a person.
  void search(const QString& text) { retype(field(Control::kSearch), text); }
  // Answers the next question box with `answer` and returns its text.
  void answerNextQuestion(QMessageBox::StandardButton answer, std::string* text) {
    // Must be called before the click that asks. The question box holds that click in its own
    // event loop, and the timer fires in there. `text` has to live until then. One call answers
    // one question.
    QTimer::singleShot(0, [answer, text] {
      auto* question = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(question, nullptr);
      *text = question->text().toStdString();
      // No has to be the default, so that a stray Enter deletes nothing.
      EXPECT_EQ(question->defaultButton(), question->button(QMessageBox::No));
      question->button(answer)->click();
    });
  }
};

// A refused ID leaves the three fields as typed, so only the ID needs correcting. The starting
// order also shows that case is ignored: "bäckerei huber" and "Bäckerei Huber" tie, and Büro comes
// before Kasse.
TEST_F(BookTest, SavingShowsTheEntrySelectedAndBadIDsAreRefused) {
  // The book's order: among entries never used, by customer and PC name.
  EXPECT_THAT(rows(),
              ElementsAre("bäckerei huber|Büro|555 000 111", "Bäckerei Huber|Kasse|123 456 789",
                          "Zahnarzt Roth|Empfang|777 888 999"));
  type(box(Control::kCustomer), "Anwalt Kurz");
  type(box(Control::kDevice), "Sekretariat");
  type(field(Control::kID), "12345");
  QTest::mouseClick(ctl(Control::kSave), Qt::LeftButton);
  EXPECT_EQ(shownText(Control::kBookMessage), viewer::kBadIDText);
  EXPECT_EQ(fields(), "Anwalt Kurz|Sekretariat|12345");

  // type() adds to what is there, so the refused 12345 has to go first. Customer and PC name stay
  // for the second attempt.
  field(Control::kID)->clear();
  // Hyphens are accepted in the ID; afterwards it is shown in groups of three with blanks.
  type(field(Control::kID), "246-813-579");
  QTest::mouseClick(ctl(Control::kSave), Qt::LeftButton);
  EXPECT_EQ(shownText(Control::kBookMessage), "");
  EXPECT_EQ(rows().front(), "Anwalt Kurz|Sekretariat|246 813 579");
  ASSERT_EQ(book()->selectedItems().size(), 1);
  EXPECT_EQ(book()->selectedItems().front()->text(2), "246 813 579");
  EXPECT_EQ(fields(), "Anwalt Kurz|Sekretariat|246 813 579");
}

// The message depends on the number of matches: several are counted, a single one is named and
// fills the fields, and none leads to "Keine Treffer." unless the text is a nine-digit ID, which
// Enter can take over.
TEST_F(BookTest, SearchMessagesAndEnterTakesANineDigitID) {
  search("huber");
  EXPECT_EQ(shownText(Control::kBookMessage), "2 Treffer.");
  EXPECT_EQ(rows().size(), 2u);

  search("kasse");
  EXPECT_EQ(shownText(Control::kBookMessage), "Gefunden: Bäckerei Huber - Kasse");
  EXPECT_EQ(fields(), "Bäckerei Huber|Kasse|123 456 789");

  // Part of an ID is enough, written with its blank: "888 99" lies within 777 888 999.
  search("888 99");
  EXPECT_EQ(shownText(Control::kBookMessage), "Gefunden: Zahnarzt Roth - Empfang");

  // Twelve digits are no ID, so Enter changes nothing here.
  search("123456789012");
  EXPECT_EQ(shownText(Control::kBookMessage), "Keine Treffer.");
  QTest::keyClick(field(Control::kSearch), Qt::Key_Return);
  EXPECT_EQ(shownText(Control::kBookMessage), "Keine Treffer.");

  search("987 654 321");
  EXPECT_EQ(shownText(Control::kBookMessage),
            "Die ID 987 654 321 ist nicht im Adressbuch. Mit Enter übernehmen.");
  EXPECT_THAT(rows(), ElementsAre());
  QTest::keyClick(field(Control::kSearch), Qt::Key_Return);
  // Enter moves the ID to its own field with both names empty, and the focus goes to the customer,
  // the first thing still to be filled in.
  EXPECT_EQ(fields(), "||987 654 321");
  EXPECT_EQ(shownText(Control::kBookMessage), kTakenIDText);
  EXPECT_EQ(window_->focusWidget(), box(Control::kCustomer));

  search("");
  EXPECT_EQ(shownText(Control::kBookMessage), "");
  EXPECT_EQ(rows().size(), 3u);
}

TEST_F(BookTest, EnterInTheIDFieldConnectsAndTheEntryComesFirst) {
  type(field(Control::kID), "246813579");
  QTest::keyClick(field(Control::kID), Qt::Key_Return);
  ASSERT_EQ(started_.size(), 1u);
  // Without names the label is the grouped ID, while -connect gets the bare digits. Account name
  // and password travel in the input, a line for each, and do not appear among the arguments.
  EXPECT_THAT(started_[0].args,
              ElementsAre("-viewer", "-connect", "246813579", "-label", "246 813 579"));
  EXPECT_EQ(started_[0].input, "admin\ncorrect-horse\n");
  // Connecting to an unknown ID puts it in the book with empty names, ahead of the entries never
  // used.
  EXPECT_EQ(rows().front(), "||246 813 579");
  EXPECT_EQ(book()->selectedItems().front()->text(2), "246 813 579");

  // A double click on a row connects to it, with its names.
  QTreeWidgetItem* huber = book()->topLevelItem(2);
  // Row 2 is Kasse now: the entry just connected took row 0 and moved the others down by one.
  const QRect place = book()->visualItemRect(huber);
  // What a double click delivers: press, release, then the double click.
  QTest::mouseClick(book()->viewport(), Qt::LeftButton, {}, place.center());
  QTest::mouseDClick(book()->viewport(), Qt::LeftButton, {}, place.center());
  ASSERT_EQ(started_.size(), 2u);
  EXPECT_THAT(started_[1].args,
              ElementsAre("-viewer", "-connect", "123456789", "-label", "Bäckerei Huber - Kasse"));

  // Enter in the customer field connects too; a bad ID is said so.
  QTest::mouseClick(ctl(Control::kNew), Qt::LeftButton);
  // kNew has emptied the ID, so a customer name alone starts no viewer and the count stays at two.
  type(box(Control::kCustomer), "Neu");
  QTest::keyClick(box(Control::kCustomer)->lineEdit(), Qt::Key_Return);
  EXPECT_EQ(started_.size(), 2u);
  EXPECT_EQ(shownText(Control::kBookMessage), viewer::kBadIDText);
}

TEST_F(BookTest, HeadingClicksSortAndMarkTheColumn) {
  QHeaderView* header = book()->header();
  // Clicks 10 pixels inside the left edge of the section, at half the height of the header.
  auto clickHeading = [&](int column) {
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(column) + 10, header->height() / 2));
  };
  // The first click on a heading sorts upwards and a second one turns the order round. The mark is
  // part of the heading's text, so a column that loses it must get its plain name back.
  clickHeading(1);
  EXPECT_EQ(book()->headerItem()->text(1), "Rechnerbezeichnung  \u25B2");
  EXPECT_EQ(book()->headerItem()->text(0), "Kunde");
  EXPECT_THAT(rows(),
              ElementsAre("bäckerei huber|Büro|555 000 111", "Zahnarzt Roth|Empfang|777 888 999",
                          "Bäckerei Huber|Kasse|123 456 789"));
  clickHeading(1);
  EXPECT_EQ(book()->headerItem()->text(1), "Rechnerbezeichnung  \u25BC");
  EXPECT_EQ(rows().front(), "Bäckerei Huber|Kasse|123 456 789");
  // Another column starts upwards again, although the last one was sorted downwards.
  clickHeading(0);
  EXPECT_EQ(book()->headerItem()->text(0), "Kunde  \u25B2");
  EXPECT_EQ(book()->headerItem()->text(1), "Rechnerbezeichnung");
}

TEST_F(BookTest, CompletionFromTheBook) {
  QComboBox* customer = box(Control::kCustomer);
  QComboBox* device = box(Control::kDevice);
  // Names differing only in case appear once, as first met in the book.
  EXPECT_THAT(items(customer), ElementsAre("bäckerei huber", "Zahnarzt Roth"));

  // Matches inside the name and without regard to case: "ROT" finds "Zahnarzt Roth".
  type(customer, "ROT");
  EXPECT_THAT(items(customer), ElementsAre("Zahnarzt Roth"));
  ASSERT_TRUE(waitFor([&] { return customer->completer()->popup()->isVisible(); }));
  // Added to the text before it, which makes "ROTX" and matches nothing; the popup must then
  // close.
  type(customer, "X");
  EXPECT_THAT(items(customer), ElementsAre());
  ASSERT_TRUE(waitFor([&] { return !customer->completer()->popup()->isVisible(); }));

  // Choosing a customer from the list empties PC name and ID and opens
  // that customer's PCs.
  retype(customer, "");
  EXPECT_THAT(items(customer), ElementsAre("bäckerei huber", "Zahnarzt Roth"));
  // Leftovers in both fields, to show that choosing a customer clears them.
  type(device, "Alt");
  type(field(Control::kID), "111");
  customer->showPopup();
  QAbstractItemView* list = customer->view();
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                    list->visualRect(list->model()->index(0, 0)).center());
  EXPECT_EQ(fields(), "bäckerei huber||");
  EXPECT_EQ(window_->focusWidget(), device);
  // Both PCs are offered although their entries spell the customer differently.
  EXPECT_THAT(items(device), ElementsAre("Büro", "Kasse"));
  ASSERT_TRUE(waitFor([&] { return device->completer()->popup()->isVisible(); }));

  // A PC name typed in full brings its ID.
  device->completer()->popup()->hide();
  type(device, "kasse");
  EXPECT_EQ(field(Control::kID)->text(), "123 456 789");
}

TEST_F(BookTest, DeletingAsksAboutTheEntryFirst) {
  // Row 2 is Zahnarzt Roth in the starting order; the click selects it for kDelete.
  QTest::mouseClick(book()->viewport(), Qt::LeftButton, {},
                    book()->visualItemRect(book()->topLevelItem(2)).center());
  std::string question;
  answerNextQuestion(QMessageBox::No, &question);
  QTest::mouseClick(ctl(Control::kDelete), Qt::LeftButton);
  EXPECT_EQ(question, "\"Zahnarzt Roth - Empfang\" aus dem Adressbuch löschen?");
  EXPECT_EQ(rows().size(), 3u);

  answerNextQuestion(QMessageBox::Yes, &question);
  // The first answer was used up, so a new one was set before this click. With none set, an open
  // question would keep the click from returning.
  QTest::mouseClick(ctl(Control::kDelete), Qt::LeftButton);
  EXPECT_EQ(rows().size(), 2u);
  // Checked at the Admin as well, since a row missing from the list alone would not prove the
  // deletion.
  EXPECT_EQ(admin_->Book().size(), 2u);
  EXPECT_EQ(fields(), "||");
  EXPECT_EQ(window_->focusWidget(), box(Control::kCustomer));

  // Nothing selected: nothing asked.
  QTest::mouseClick(ctl(Control::kDelete), Qt::LeftButton);
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(BookTest, ReportGetsTheBook) {
  QTest::mouseClick(ctl(Control::kReport), Qt::LeftButton);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].size(), 3u);
}

}  // namespace
}  // namespace quendo::window
