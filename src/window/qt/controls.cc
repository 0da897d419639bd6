#include "window/qt/controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QFontDatabase>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <algorithm>

namespace quendo::window {
namespace {

// At most this many characters of a field reach the program.
constexpr qsizetype kFieldLimit = 255;

// A combo box's rectangle in the tables reaches down over its open list;
// the field itself is as high as the edit field beside it.
constexpr int kComboFieldHeight = 30;

void placeAndStyle(QWidget* w, const ControlSpec& spec, int dpi) {
  Rect r = spec.rect;
  if (spec.kind == ControlKind::kCombo) r.h = kComboFieldHeight;
  r = scaled(r, dpi);
  w->setGeometry(r.x, r.y, r.w, r.h);
  w->setFont(uiFont(spec.font, dpi));
  w->setFocusPolicy((spec.style & kTabStop) != 0 ? Qt::StrongFocus : Qt::NoFocus);
  w->setProperty("controlID", spec.id);
}

// The height a label has in its table, before any growth.
constexpr const char* kTableHeight = "tableHeight";

QWidget* makeLabel(QWidget* parent, const ControlSpec& spec) {
  auto* label = new QLabel(parent);
  // Texts wrap at word boundaries and start at the top left, like the
  // platform's plain static texts.
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setTextFormat(Qt::PlainText);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, qcolour(textColour(spec.control)));
  label->setPalette(palette);
  return label;
}

QWidget* makeButton(QWidget* parent, const ControlSpec& spec) {
  auto* button = new QPushButton(qs(spec.text), parent);
  // Enter on a focused button presses it, as in a dialog.
  button->setAutoDefault(true);
  button->setDefault((spec.style & kDefaultButton) != 0);
  return button;
}

QWidget* makeEdit(QWidget* parent, const ControlSpec& spec) {
  auto* edit = new QLineEdit(parent);
  edit->setFrame((spec.style & kBorder) != 0);
  if ((spec.style & kPasswordChars) != 0) edit->setEchoMode(QLineEdit::Password);
  return edit;
}

QWidget* makeList(QWidget* parent, int dpi) {
  auto* list = new QTreeWidget(parent);
  list->setColumnCount(kBookColumns);
  list->setRootIsDecorated(false);
  list->setUniformRowHeights(true);
  list->setItemsExpandable(false);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->setAllColumnsShowFocus(true);
  list->setSortingEnabled(false);  // the page sorts; headings only report clicks
  list->header()->setSectionsClickable(true);
  list->header()->setSectionsMovable(false);
  list->header()->setStretchLastSection(false);
  QStringList headings;
  for (int c = 0; c < kBookColumns; ++c) {
    headings << qs(columnHeading(c));
    list->setColumnWidth(c, scaled(columnWidth(c), dpi));
  }
  list->setHeaderLabels(headings);
  return list;
}

QWidget* makeCombo(QWidget* parent) {
  auto* combo = new QComboBox(parent);
  combo->setEditable(true);
  combo->setInsertPolicy(QComboBox::NoInsert);
  combo->setMaxVisibleItems(10);
  // The list that opens while typing shows exactly the combo's items (the
  // page filters them itself) and leaves the typing to the field.
  auto* completer = new QCompleter(combo->model(), combo);
  completer->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
  completer->setCaseSensitivity(Qt::CaseInsensitive);
  combo->setCompleter(completer);
  return combo;
}

}  // namespace

QFont uiFont(FontSpec spec, int dpi) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setPixelSize(scaled(spec.size, dpi));
  font.setWeight(static_cast<QFont::Weight>(spec.weight));
  return font;
}

QWidget* makeControl(QWidget* parent, const ControlSpec& spec, int dpi) {
  QWidget* w = nullptr;
  switch (spec.kind) {
    case ControlKind::kStatic:
      w = makeLabel(parent, spec);
      break;
    case ControlKind::kButton:
      w = makeButton(parent, spec);
      break;
    case ControlKind::kEdit:
      w = makeEdit(parent, spec);
      break;
    case ControlKind::kCheckBox:
      w = new QCheckBox(qs(spec.text), parent);
      break;
    case ControlKind::kList:
      w = makeList(parent, dpi);
      break;
    case ControlKind::kCombo:
      w = makeCombo(parent);
      break;
  }
  placeAndStyle(w, spec, dpi);
  if (auto* label = qobject_cast<QLabel*>(w)) {
    label->setProperty(kTableHeight, label->height());
    setWrappedText(label, qs(spec.text));
  }
  return w;
}

void setWrappedText(QLabel* label, const QString& text) {
  label->setText(text);
  int height = label->property(kTableHeight).toInt();
  if (height <= 0) {
    height = label->height();
    label->setProperty(kTableHeight, height);
  }
  label->resize(label->width(), std::max(height, label->heightForWidth(label->width())));
}

std::string fieldText(const QString& text) { return text.left(kFieldLimit).toStdString(); }

}  // namespace quendo::window
