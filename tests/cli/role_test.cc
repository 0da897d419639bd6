/*
 * Follows a command line through two stages: SelectRole picks the agent or the viewer and rewrites
 * the list, then that role's own parser reads the rewritten list. The table checks both stages in
 * each row, so a rewrite that its parser cannot digest shows up here. Separate tests cover
 * argument 0, the apply-update step, which has its own function, and the full usage text of both
 * roles.
 */
#include "cli/role.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "cli/role_options.h"

namespace quendo::cli {
namespace {

using Args = std::vector<std::string>;

// Negative, so it cannot be mistaken for an exit status of the parsers, which is 0 after help and
// 2 after a usage error.
constexpr int kProceeds = -1;

// From the command line as given to what the chosen role's parser makes of
// the rewritten list.
struct Case {
  const char* name;
  Args given;  // after argument 0
  Role role;
  // The words -viewer and -agent are gone, with one dash or two, and the rest keeps its order.
  // When the viewer was asked for without a device, -admin is added at the end.
  Args rewritten;   // after argument 0
  int exit_status;  // kProceeds, or the status the role's Main ends with
  std::string_view first_diagnostic = "";
  // Left empty in rows that end in help or an error, where there are no options to compare. A row
  // that proceeds fills the one that matches its role.
  std::optional<AgentOptions> agent = std::nullopt;
  std::optional<ViewerOptions> viewer = std::nullopt;
};

// SelectRole takes the list with argument 0 in front and keeps it there, so the given and the
// rewritten arguments both pass through here.
Args WithProgram(const Args& args) {
  Args out{"quendo"};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// The service flag's help names the platform's service manager.
#ifdef _WIN32
constexpr char kServiceHelp[] = "run as Windows service (started by Windows)";
#else
constexpr char kServiceHelp[] = "run as systemd service (started by systemd)";
#endif

TEST(RoleTest, SelectionAndTheRoleParser) {
  // The last role word decides: -agent before -connect gives the viewer, while -connect before
  // -agent gives the agent, whose parser then rejects -connect. A later -service also takes the
  // role back from -viewer, so no -admin is added. Only -connect or --connect as a word of its own
  // selects the viewer; "-connect=123456789" does not. A -connect at the very end still does, and
  // the viewer's parser then reports the missing value.
  const Case cases[] = {
      {"no arguments", {}, Role::kAgent, {}, kProceeds, "", AgentOptions{}},
      {"viewer without device opens the administrator page",
       {"-viewer"},
       Role::kAgent,
       {"-admin"},
       kProceeds,
       "",
       AgentOptions{.admin = true}},
      {"connect alone selects the viewer",
       {"-connect", "123456789"},
       Role::kViewer,
       {"-connect", "123456789"},
       kProceeds,
       "",
       std::nullopt,
       ViewerOptions{.connect = "123456789"}},
      {"double-dash connect",
       {"-viewer", "--connect", "123456789"},
       Role::kViewer,
       {"--connect", "123456789"},
       kProceeds,
       "",
       std::nullopt,
       ViewerOptions{.connect = "123456789"}},
      {"later connect wins over agent",
       {"-agent", "-connect", "123456789"},
       Role::kViewer,
       {"-connect", "123456789"},
       kProceeds,
       "",
       std::nullopt,
       ViewerOptions{.connect = "123456789"}},
      {"later agent wins over connect",
       {"-connect", "123456789", "-agent"},
       Role::kAgent,
       {"-connect", "123456789"},
       2,
       "flag provided but not defined: -connect"},
      {"connect with equals sign is no connect option",
       {"-viewer", "-connect=123456789"},
       Role::kAgent,
       {"-connect=123456789", "-admin"},
       2,
       "flag provided but not defined: -connect"},
      {"worker kept for the agent",
       {"-worker"},
       Role::kAgent,
       {"-worker"},
       kProceeds,
       "",
       AgentOptions{.worker = true}},
      {"address-book start",
       {"-viewer", "-connect", "123456789", "-label", "Praxis Nord"},
       Role::kViewer,
       {"-connect", "123456789", "-label", "Praxis Nord"},
       kProceeds,
       "",
       std::nullopt,
       ViewerOptions{.connect = "123456789", .label = "Praxis Nord"}},
      {"double-dash agent and viewer removed",
       {"--viewer", "--agent", "-admin"},
       Role::kAgent,
       {"-admin"},
       kProceeds,
       "",
       AgentOptions{.admin = true}},
      {"service after viewer",
       {"-viewer", "-service"},
       Role::kAgent,
       {"-service"},
       kProceeds,
       "",
       AgentOptions{.service = true}},
      {"viewer after install still needs a device",
       {"-install", "-viewer", "-from", "D:\\p"},
       Role::kAgent,
       {"-install", "-from", "D:\\p", "-admin"},
       kProceeds,
       "",
       AgentOptions{.install = true, .from = "D:\\p", .admin = true}},
      {"uninstall",
       {"--uninstall"},
       Role::kAgent,
       {"--uninstall"},
       kProceeds,
       "",
       AgentOptions{.uninstall = true}},
      {"role words compare case-sensitively",
       {"-Viewer"},
       Role::kAgent,
       {"-Viewer"},
       2,
       "flag provided but not defined: -Viewer"},
      {"setpw",
       {"-setpw", "-"},
       Role::kAgent,
       {"-setpw", "-"},
       kProceeds,
       "",
       AgentOptions{.setpw = "-"}},
      {"agent help", {"-h"}, Role::kAgent, {"-h"}, 0, "Usage of quendo:"},
      {"viewer help needs a device, else the agent answers",
       {"-viewer", "-help"},
       Role::kAgent,
       {"-help", "-admin"},
       0,
       "Usage of quendo:"},
      {"viewer help",
       {"-connect", "1", "--help"},
       Role::kViewer,
       {"-connect", "1", "--help"},
       0,
       "Usage of quendo:"},
      {"viewer rejects agent options",
       {"-connect", "1", "-admin"},
       Role::kViewer,
       {"-connect", "1", "-admin"},
       2,
       "flag provided but not defined: -admin"},
      {"viewer connect without value",
       {"-viewer", "-label", "x", "-connect"},
       Role::kViewer,
       {"-label", "x", "-connect"},
       2,
       "flag needs an argument: -connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // From here on only the selection is used, so the parser below sees what SelectRole really
    // returned and not the expected list.
    const RoleSelection selection = SelectRole(WithProgram(c.given));
    EXPECT_EQ(selection.role, c.role);
    EXPECT_EQ(selection.args, WithProgram(c.rewritten));

    std::ostringstream diagnostics;
    ParseOutcome outcome;
    // Each branch copies its outcome into the shared variable, so the checks after it serve both
    // roles.
    if (selection.role == Role::kAgent) {
      auto parsed = ParseAgentOptions(selection.args, diagnostics);
      outcome = parsed.outcome;
      // If a row that should proceed fails to parse, its options are not compared; the exit status
      // check below reports it.
      if (c.agent && outcome.proceed()) {
        EXPECT_EQ(parsed.options, *c.agent);
      }
    } else {
      auto parsed = ParseViewerOptions(selection.args, diagnostics);
      outcome = parsed.outcome;
      if (c.viewer && outcome.proceed()) {
        EXPECT_EQ(parsed.options, *c.viewer);
      }
    }
    // Folds both results into one number: "-worker" proceeds and gives -1, "-h" gives 0 and
    // "-Viewer" gives 2.
    EXPECT_EQ(outcome.proceed() ? kProceeds : outcome.exit_code(), c.exit_status);
    const std::string output = diagnostics.str();
    // Only the first line is compared, because the usage that follows it has its own test below.
    EXPECT_EQ(output.substr(0, output.find('\n')), c.first_diagnostic);
  }
}

// Without even an argument 0 the agent is still the default, and neither a program name nor -admin
// is made up.
TEST(RoleTest, EmptyArgumentListStaysEmpty) {
  EXPECT_EQ(SelectRole({}), (RoleSelection{Role::kAgent, {}}));
}

// The count leaves out the closing null pointer. The empty argument must survive as an empty
// string, since dropping it would shift the ones behind it.
TEST(RoleTest, ArgsFromMainKeepsArgumentZero) {
  const char* argv[] = {"/opt/Quendo/quendo", "-viewer", "", nullptr};
  EXPECT_EQ(ArgsFromMain(3, argv), (Args{"/opt/Quendo/quendo", "-viewer", ""}));
}

// The result holds the arguments behind -apply-update, without argument 0 and the word itself. An
// empty list means the step was asked for without options; no value at all means it was not asked
// for. Callers must keep these two apart.
TEST(RoleTest, ApplyUpdateOnlyAsFirstArgument) {
  EXPECT_EQ(ApplyUpdateArgs({"q", "-apply-update", "-pid", "42", "-restart"}),
            (Args{"-pid", "42", "-restart"}));
  EXPECT_EQ(ApplyUpdateArgs({"q", "-apply-update"}), Args{});
  EXPECT_FALSE(ApplyUpdateArgs({"q", "-admin", "-apply-update"}));
  // Two dashes do not count here, unlike with the role words.
  EXPECT_FALSE(ApplyUpdateArgs({"q", "--apply-update"}));
  EXPECT_FALSE(ApplyUpdateArgs({"q"}));
  EXPECT_FALSE(ApplyUpdateArgs({}));
}

// The whole text is compared, so adding an option or rewording its help means changing this test
// too. -agent and -viewer do not appear, because SelectRole removes them before these options are
// parsed.
TEST(RoleTest, UsageListsEveryHelpText) {
  std::ostringstream agent;
  AgentFlags("quendo").PrintUsage(agent);
  EXPECT_EQ(agent.str(),
            "Usage of quendo:\n"
            "  -admin\n    \topen on the administrator page\n"
            "  -from string\n    \twith -install: folder with the state of the portable run\n"
            "  -install\n    \tinstall the service (needs administrator rights)\n"
            "  -service\n    \t" +
                std::string(kServiceHelp) +
                "\n"
                "  -setpw string\n    \televated helper: file with the new access password hash, "
                "or - to remove it\n"
                "  -uninstall\n    \tremove the service (needs administrator rights)\n"
                "  -worker\n    \trun as session worker (started by the service)\n");
  std::ostringstream viewer;
  // The program name is printed exactly as passed in, including a full path with backslashes.
  ViewerFlags("C:\\Quendo\\quendo.exe").PrintUsage(viewer);
  EXPECT_EQ(viewer.str(),
            "Usage of C:\\Quendo\\quendo.exe:\n"
            "  -connect string\n    \topen a session to this device ID (login data on stdin)\n"
            "  -label string\n    \tname shown in the window title\n");
}

}  // namespace
}  // namespace quendo::cli
