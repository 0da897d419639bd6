// The agent window's fixed layout: client size, header band, tabs, fonts,
// colours and the three pages' controls, in units of a 96-dpi screen.
//
// A toolkit draws these as they stand when it scales by itself (Qt's
// logical pixels are such units); otherwise every coordinate, size and
// font height goes through `scaled` with the screen's resolution.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quendo::window {

inline constexpr int kBaseDpi = 96;

// v × dpi / 96, rounded down.
int scaled(int v, int dpi);
// The resolution to scale with: the screen's, or 96 when it reports none.
int effectiveDpi(int reported);

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};
// Each coordinate and size scaled separately.
Rect scaled(Rect r, int dpi);

inline constexpr int kClientWidth = 620;
inline constexpr int kClientHeight = 640;
inline constexpr int kHeaderHeight = 100;

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};
inline constexpr Rgb kWhite{255, 255, 255};
inline constexpr Rgb kHeaderColour{20, 33, 61};
inline constexpr Rgb kAccentColour{25, 118, 210};    // ID display, current tab's bar
inline constexpr Rgb kIdleTabColour{159, 179, 200};  // version text, other tab
inline constexpr Rgb kQuietColour{95, 107, 122};     // status, book message, account line
inline constexpr Rgb kErrorColour{198, 47, 47};      // sign-in message
inline constexpr Rgb kTextColour{31, 41, 51};        // every other text

// Sizes are character heights in pixels (before scaling); weights 400
// normal, 600 semi-bold, 700 bold. The face is the system's UI font.
struct FontSpec {
  int size = 0;
  int weight = 0;
  friend bool operator==(const FontSpec&, const FontSpec&) = default;
};
inline constexpr FontSpec kNormalFont{15, 400};
inline constexpr FontSpec kEmphasisFont{16, 600};
inline constexpr FontSpec kIDFont{56, 700};
inline constexpr FontSpec kTitleFont{24, 600};

// Tabs of the header.
inline constexpr int kTabThisPC = 0;
inline constexpr int kTabAdministrator = 1;
inline constexpr int kTabCount = 2;
std::string_view tabTitle(int tab);

// left, top, right, bottom; right and bottom exclusive.
struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const Box&, const Box&) = default;
};
// The tab's rectangle in the window, scaled.
Box tabRect(int tab, int dpi);
// The tab a click at (x, y) in the window selects; -1 below the header or
// beside the tabs.
int tabAt(int x, int y, int dpi);

// "Version 2026.12.10-1430" for the build identifier 202612101430;
// "Version Entwicklung" for any identifier that is not twelve characters.
std::string versionText(std::string_view build);

// Every control of the three pages.
enum class Control {
  // "Dieser PC"
  kYourIDLabel,
  kIDDisplay,
  kHint,
  kStatusLine,
  kLoggedOnLine,
  kInstall,
  kUninstall,
  kEndSession,
  kQuit,
  kAccessPassword,
  kInstallNote,
  // "Administrator", signed out
  kSignInHeading,
  kUserLabel,
  kUserName,
  kPasswordLabel,
  kPassword,
  kStaySignedIn,
  kSignIn,
  kSignInMessage,
  // "Administrator", signed in
  kBookHeading,
  kSearch,
  kBook,
  kCustomerLabel,
  kCustomer,
  kDeviceLabel,
  kDevice,
  kIDLabel,
  kID,
  kSave,
  kNew,
  kDelete,
  kConnect,
  kBookMessage,
  kAccountLine,
  kReport,
  kSignOut,
  kChangePassword,
};

enum class ControlKind { kStatic, kButton, kEdit, kCheckBox, kList, kCombo };

// Style bits a control may carry.
enum Style : unsigned {
  kTabStop = 1u << 0,
  kBorder = 1u << 1,
  kAutoScroll = 1u << 2,  // an edit field scrolls sideways as text grows
  kPasswordChars = 1u << 3,
  kDefaultButton = 1u << 4,
  kHiddenAtStart = 1u << 5,  // hidden although its page shows (uninstall)
};

struct ControlSpec {
  Control control;
  ControlKind kind;
  int id;  // the control's command ID; 0 for plain texts
  std::string_view text;
  Rect rect;
  FontSpec font;
  unsigned style;
};

// The pages in creation order (which is also the keyboard's Tab order).
const std::vector<ControlSpec>& thisPCPage();
const std::vector<ControlSpec>& signedOutPage();
const std::vector<ControlSpec>& signedInPage();

// The text colour of a static control.
Rgb textColour(Control c);

// The address book's columns: headings and widths before scaling.
inline constexpr int kBookColumns = 3;
std::string_view columnHeading(int column);
int columnWidth(int column);

// Texts of the first page that the window sets besides the tables.
#ifdef _WIN32
inline constexpr const char* kInstallNoteText =
    "Nach der Installation startet Quendo automatisch mit Windows und läuft mit "
    "Administratorrechten (inkl. Anmeldebildschirm und Windows-Abfragen).";
#else
inline constexpr const char* kInstallNoteText =
    "Nach der Installation startet Quendo automatisch mit dem System und läuft mit "
    "Administratorrechten (inkl. Anmeldebildschirm und Abfragen der Administratorrechte).";
#endif

}  // namespace quendo::window
