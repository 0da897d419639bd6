/*
 * Runs relay commands in-process, with string streams in place of the terminal, and then opens the
 * store in the same temporary folder to see what a command really left behind. Commands within one
 * test build on each other through that folder, so their order matters. The exit status tells the
 * outcomes apart: 0 for done, 1 for a command that was understood but failed, 2 for wrong usage.
 * The option tests further down need no store: they parse command lines, a config file and listen
 * addresses directly.
 */
#include "relay/cli.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "relay/enrollment.h"
#include "relay/options.h"
#include "relay/password.h"
#include "relay/store.h"
#include "support/temp_folder.h"

namespace quendo::relay {
namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class CliTest : public ::testing::Test {
 protected:
  Outcome Cmd(std::vector<std::string> args, const std::string& input = "") {
    // The global options go in front of the words under test, so even an empty `args` has a data
    // folder. The low iteration count keeps password hashing quick.
    args.insert(args.begin(), {"--data", dir_.path().string(), "--kdf-iterations", "1000"});
    std::istringstream in(input);
    std::ostringstream out, err;
    Console c{in, out, err, false};
    int status = RunCommand(args, c);
    return {status, out.str(), err.str()};
  }
  std::unique_ptr<Store> OpenStore() { return OpenSqliteStore(dir_.path()).value(); }

  testutil::TempFolder dir_;
};

TEST_F(CliTest, UserLifecycleReadsPasswordsFromStandardInput) {
  EXPECT_EQ(Cmd({"user", "add", "anna"}, "erstes Passwort\n").status, 0);
  // The name is taken, so this fails. The check of "erstes Passwort" below also proves that the
  // failed add left the first password in place.
  EXPECT_EQ(Cmd({"user", "add", "anna"}, "x\n").status, 1);
  EXPECT_EQ(Cmd({"user", "add", "bert"}, "").status, 1);    // no password at all
  EXPECT_EQ(Cmd({"user", "add", "bert"}, "\n").status, 1);  // empty password
  {
    // The block closes this store before the next command changes the same folder.
    auto store = OpenStore();
    auto hash = store->PasswordHash("anna");
    ASSERT_TRUE(hash.ok());
    EXPECT_TRUE(VerifyPassword("erstes Passwort", *hash));
    EXPECT_EQ(hash->find("erstes"), std::string::npos);
  }
  // A Windows line ending is cut off whole: the check below passes without a trailing "\r" in the
  // password.
  EXPECT_EQ(Cmd({"user", "passwd", "anna"}, "zweites\r\n").status, 0);
  EXPECT_TRUE(VerifyPassword("zweites", *OpenStore()->PasswordHash("anna")));
  EXPECT_EQ(Cmd({"user", "passwd", "nobody"}, "x\n").status, 1);
  EXPECT_EQ(Cmd({"user", "list"}).out, "anna\n");
  EXPECT_EQ(Cmd({"user", "del", "anna"}).status, 0);
  EXPECT_EQ(Cmd({"user", "list"}).out, "");
}

TEST_F(CliTest, GeneratedTokenIsShownOnceAndStoredAsDigest) {
  Outcome r = Cmd({"token", "add", "Praxis Huber"});
  ASSERT_EQ(r.status, 0) << r.err;
  // "token 1 added\n<token>\n"
  auto nl = r.out.find('\n');
  // With a token of 32 characters the output has 47: the first newline is at 13, the token starts
  // at 14, and 47 - 13 - 2 = 32 leaves out the final newline.
  std::string token = r.out.substr(nl + 1, r.out.size() - nl - 2);
  EXPECT_EQ(token.size(), 32u);
  auto store = OpenStore();
  EXPECT_EQ(*FindActiveToken(*store, token), 1);
  Outcome list = Cmd({"token", "list"});
  EXPECT_NE(list.out.find("Praxis Huber"), std::string::npos);
  // The list identifies a token by its label and must not repeat its value.
  EXPECT_EQ(list.out.find(token), std::string::npos);
}

TEST_F(CliTest, GivenTokenValueRegistersOnceAndGrantsWork) {
  const std::string value(32, 'a');
  EXPECT_EQ(Cmd({"token", "add", "dev", "--value", value}).status, 0);
  Outcome again = Cmd({"token", "add", "dev", "--value", value});
  EXPECT_EQ(again.status, 0);  // scripts may register it on every start
  EXPECT_EQ(again.out, "token already registered\n");
  // A value must have the right form: "abc" is too short, and the next one has the right length
  // but upper-case letters.
  EXPECT_EQ(Cmd({"token", "add", "--value", "abc"}).status, 1);
  EXPECT_EQ(Cmd({"token", "add", "--value", std::string(32, 'A')}).status, 1);

  ASSERT_EQ(Cmd({"user", "add", "anna"}, "pw\n").status, 0);
  EXPECT_EQ(Cmd({"grant", "anna", "dev"}).status, 0);  // by label
  // "7" is neither the id nor the label of a token in this store.
  EXPECT_EQ(Cmd({"grant", "anna", "7"}).status, 1);
  EXPECT_EQ(Cmd({"grant", "nobody", "1"}).status, 1);
  // The grant by label ended up at id 1, the id of the only token registered here.
  EXPECT_TRUE(*OpenStore()->IsGranted("anna", 1));

  EXPECT_EQ(Cmd({"token", "revoke", "1"}).status, 0);
  // After the revocation the value is reported just like one that was never registered.
  EXPECT_TRUE(Is(FindActiveToken(*OpenStore(), value).error(), kErrUnknownToken));
}

TEST_F(CliTest, DeviceDelRemovesTheNamedDevicesAndReportsTheMissing) {
  {
    auto store = OpenStore();
    auto token = store->AddToken(DigestToken(std::string(32, 'b')), "", 1);
    ASSERT_TRUE(token.ok());
    for (const char* id : {"111111111", "222222222", "333333333"}) {
      // The result is an error, so false means that the device was stored. The second field
      // differs per device: 32 times the first digit of its id.
      ASSERT_FALSE(store->AddDevice({id, std::string(32, id[0]), "pc", 1, 1, *token}));
    }
  }
  Outcome one = Cmd({"device", "del", "111111111"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, "device 111111111 deleted\n");
  // Only the first of these ids still exists, as 111111111 went with the command before. A missing
  // device makes the status 1 but neither stops the command nor undoes the deletion that worked.
  Outcome mixed = Cmd({"device", "del", "222222222", "999999999", "111111111"});
  EXPECT_EQ(mixed.status, 1);
  EXPECT_EQ(mixed.out, "device 222222222 deleted\n");
  EXPECT_NE(mixed.err.find("no device 999999999"), std::string::npos) << mixed.err;
  EXPECT_NE(mixed.err.find("no device 111111111"), std::string::npos) << mixed.err;
  EXPECT_NE(mixed.err.find("2 of 3 devices not deleted"), std::string::npos) << mixed.err;
  auto left = OpenStore()->ListDevices();
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().id, "333333333");
  // Naming no device at all is wrong usage (2), not a failed deletion (1).
  EXPECT_EQ(Cmd({"device", "del"}).status, 2);
}

TEST_F(CliTest, UsageErrors) {
  EXPECT_EQ(Cmd({}).status, 2);
  EXPECT_EQ(Cmd({"user"}).status, 2);
  EXPECT_EQ(Cmd({"frobnicate"}).status, 2);
  EXPECT_EQ(Cmd({"user", "list", "--bogus", "1"}).status, 2);
  // Calls RunCommand directly because Cmd would add the data folder whose absence is tested here.
  std::istringstream in;
  std::ostringstream out, err;
  Console c{in, out, err, false};
  EXPECT_EQ(RunCommand({"user", "list"}, c), 2);  // no data folder
}

}  // namespace
}  // namespace quendo::relay

namespace quendo::relay {
namespace {

TEST(OptionsTest, ConfigFileWithFlagsWinning) {
  testutil::TempFolder dir;
  auto config = dir.path() / "relay.json";
  // The temporary stream closes the file at the end of the statement, so the text is on disk
  // before it is parsed. The unknown key must not make parsing fail.
  std::ofstream(config) << R"({"listen":"0.0.0.0:443","tls_cert":"c.pem","tls_key":"k.pem",)"
                        << R"("data":"/var/lib/r","unknown":1})";
  auto cl = ParseCommandLine({"serve", "--config", config.string(), "--data=/srv/relay"});
  ASSERT_TRUE(cl.ok()) << cl.error().message();
  EXPECT_EQ(cl->words, std::vector<std::string>{"serve"});
  EXPECT_EQ(cl->serve.listen, "0.0.0.0:443");
  EXPECT_EQ(cl->serve.tls_cert, "c.pem");
  EXPECT_EQ(cl->serve.tls_key, "k.pem");
  // Both the file and the command line name a data folder, and the command line wins. The fields
  // above come from the file alone.
  EXPECT_EQ(cl->serve.data_dir, "/srv/relay");

  // Opening the stream again truncates the file, so only this text is left. It fails because
  // `listen` must be a string, not a number.
  std::ofstream(config) << R"({"listen": 443})";
  EXPECT_FALSE(ParseCommandLine({"serve", "--config", config.string()}).ok());
  EXPECT_FALSE(ParseCommandLine({"serve", "--config", (dir.path() / "none").string()}).ok());
  // The flag is the last word and has no value.
  EXPECT_FALSE(ParseCommandLine({"serve", "--listen"}).ok());
}

// Port 0 is accepted, while 65536 is one more than 16 bits can hold. An IPv6 address needs its
// brackets, which are not part of the resulting host, and a colon behind them.
TEST(OptionsTest, ListenAddresses) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1:8470", true, "127.0.0.1", 8470},
      {"[::1]:443", true, "::1", 443},
      {"localhost:0", true, "localhost", 0},
      {"127.0.0.1", false, "", 0},
      {":443", false, "", 0},
      {"[::1]443", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:44x", false, "", 0},
  };
  for (const auto& c : cases) {
    auto got = ParseListen(c.text);
    EXPECT_EQ(got.ok(), c.ok) << c.text;
    if (got.ok()) {
      EXPECT_EQ(got->host, c.host) << c.text;
      EXPECT_EQ(got->port, c.port) << c.text;
    }
  }
}

}  // namespace
}  // namespace quendo::relay
