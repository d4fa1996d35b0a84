/*
 * Tests how the settings store is read and written, with each test running in a fresh temporary
 * directory. A store is written with WriteSettings or WriteFullStore, and single value lines may
 * then be rewritten as text through EditStore. ReadSettings reads it back, and the checks look at
 * Settings(), the pending config-check notice and the prompt messages. A missing or mistyped value
 * leaves defaults and raises the notice. The rule files load and save together with the settings,
 * while WriteSettingsStore writes the store alone.
 */
#include "app/settings_store.h"

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/exception_log.h"
#include "app/reg_store.h"
#include "support/app_test_support.h"

namespace mk {
namespace {

class SettingsStoreTest : public testing::InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    // The config-check state is global, so it is cleared here; otherwise a notice raised by an
    // earlier test could make a later "pending" check pass or fail wrongly.
    ConfigCheckState() = ConfigCheck{};
  }
  // A store holding the whole table as the current version writes it.
  void WriteFullStore() {
    Settings().socks_port = "1090";
    Settings().httpproxy_port = "15000";
    Settings().stoponfailure = true;
    Settings().anyrec_true = 77;
    WriteSettings("store.reg");
    Settings() = TSettings{};
  }
  // Swaps the whole line that starts with "name"= (through its CRLF) for `replacement_line`. An
  // empty replacement deletes the value, as in EditStore("stoponfailure", ""). The ASSERT_NE only
  // leaves this helper, so the calling test carries on after a failure.
  void EditStore(const std::string& name, const std::string& replacement_line) {
    std::string text = Read("store.reg");
    size_t at = text.find("\"" + name + "\"=");
    ASSERT_NE(at, std::string::npos);
    size_t end = text.find("\r\n", at) + 2;
    text.replace(at, end - at, replacement_line);
    Write("store.reg", text);
  }
};

TEST_F(SettingsStoreTest, FreshStoreIsCreatedAndKeepsEveryDefault) {
  // A store that does not exist yet still reads as success and is created on the spot, but the
  // notice is raised so the user hears the settings could not be read.
  EXPECT_TRUE(ReadSettings("store.reg"));
  EXPECT_TRUE(std::filesystem::exists("store.reg"));
  EXPECT_TRUE(ConfigCheckState().pending);
  EXPECT_EQ(ConfigCheckState().notice, kSettingsReadError);

  // What a first start writes, in the order it is written: strings as strings, numbers and
  // switches as numbers.
  using S = std::string;
  // The order of this list matters: the loop below compares both the values and the sequence of
  // names actually written in the file.
  const std::vector<std::pair<std::string, RegStore::Value>> defaults = {
      {"prg_ver", S("2.7")},
      {"log_cookies", 0u},
      {"use_cc", 1u},
      {"blockrest", 1u},
      {"socks_type", 0u},
      {"socks_addr", S("")},
      {"socks_port", S("1080")},
      {"socks_login", S("")},
      {"socks_pass", S("")},
      {"startmini", 0u},
      {"usefixedip", 0u},
      {"fixedip", S("0.0.0.0")},
      {"userules", 0u},
      {"httpproxy_port", S("14000")},
      {"httpproxy_typ", 0u},
      {"httpproxy_listname", S("plist.dat")},
      {"httpproxy_autoloadlist", 1u},
      {"httpproxy_autocheck", 1u},
      {"httpproxy_updateurl", S("")},
      {"anononly", 0u},
      {"debug_flag", 0u},
      {"httpproxy_publishurl", S("")},
      {"httpproxy_publish", 1u},
      {"showtip0", 1u},
      {"showtip1", 1u},
      {"fake", 0u},
      {"blockcookies", 0u},
      {"autochange", 0u},
      {"con_type", 2u},
      {"firewall", 0u},
      {"anyrec_true", 40u},
      {"anyrec_false", 24u},
      {"speed_mode", 0u},
      {"fasttime", 10u},
      {"selectionproxy", S("")},
      {"skin_path", S("")},
      {"state_ipp", 1u},
      {"provo_test", 0u},
      {"stoponfailure", 0u},
      {"ipp_ports", S("")},
      {"recheck_age", 3600u},
      {"tls_nodes_only", 1u},
      {"node_tls", 1u},
      {"socks_http_ports", S("80 8080")},
      {"socks_lan_user", S("")},
      {"socks_lan_pass", S("")},
      {"site_exits", 1u},
      {"site_exit_idle", 600u},
      {"console_lan", 0u},
      {"console_lan_changes", 0u},
  };
  WriteSettings("store.reg");
  RegStore store;
  ASSERT_TRUE(store.Open("store.reg"));
  std::vector<std::string> expected_names, written_names;
  for (const auto& [name, value] : defaults) {
    SCOPED_TRACE(name);
    expected_names.push_back(name);
    EXPECT_EQ(store.Get(name), std::optional<RegStore::Value>(value));
  }
  // Takes each value line, which starts with a quote, and collects the text between its first and
  // second quote. For "use_cc"=dword:00000001 that is use_cc.
  std::istringstream text(Read("store.reg"));
  for (std::string line; std::getline(text, line);)
    if (line.starts_with("\"")) written_names.push_back(line.substr(1, line.find('"', 1) - 1));
  EXPECT_EQ(written_names, expected_names) << "every value once, in this order, and no other";
}

TEST_F(SettingsStoreTest, AFullStoreReadsBackWithoutNotice) {
  WriteFullStore();
  EXPECT_TRUE(ReadSettings("store.reg"));
  EXPECT_FALSE(ConfigCheckState().pending);
  EXPECT_EQ(Settings().socks_port, "1090");
  EXPECT_EQ(Settings().httpproxy_port, "15000");
  EXPECT_TRUE(Settings().stoponfailure);
  EXPECT_EQ(Settings().anyrec_true, 77);
}

TEST_F(SettingsStoreTest, AnOlderStoreWithoutTheLastValueKeepsItsDefault) {
  WriteFullStore();
  EditStore("stoponfailure", "");
  EXPECT_TRUE(ReadSettings("store.reg"));
  // Only stoponfailure is removed. Every value the file still holds is read, the removed one keeps
  // its default of false, and the notice is still raised.
  EXPECT_EQ(Settings().anyrec_true, 77);  // read: it comes before
  EXPECT_FALSE(Settings().stoponfailure);
  EXPECT_TRUE(ConfigCheckState().pending);
  EXPECT_EQ(ConfigCheckState().notice, kSettingsReadError);
}

TEST_F(SettingsStoreTest, AMistypedNumberStopsTheReadThere) {
  Settings().log_cookies = true;
  Settings().use_cc = false;
  WriteFullStore();
  Settings() = TSettings{};
  // Written with log_cookies true and use_cc false; socks_type now holds a string.
  EditStore("log_cookies", "\"log_cookies\"=dword:00000001\r\n");
  EditStore("use_cc", "\"use_cc\"=dword:00000000\r\n");
  // socks_type now holds a string where a number is expected. The values before it are read
  // (log_cookies true, use_cc false), while socks_type and everything after it keep their
  // defaults.
  EditStore("socks_type", "\"socks_type\"=\"2\"\r\n");
  EXPECT_TRUE(ReadSettings("store.reg"));
  EXPECT_TRUE(Settings().log_cookies);
  EXPECT_FALSE(Settings().use_cc);
  EXPECT_EQ(Settings().socks_type, 0);
  EXPECT_EQ(Settings().socks_port, "1080");       // after the failure: defaults
  EXPECT_EQ(Settings().httpproxy_port, "14000");
  EXPECT_TRUE(ConfigCheckState().pending);
}

TEST_F(SettingsStoreTest, AStoreThatCannotBeOpenedKeepsDefaultsAndRestoresTheUpdateUrl) {
  Settings().httpproxy_updateurl = "";
  // A directory at the store's path fails both the read and the creation of a new file, so
  // ReadSettings returns false.
  std::filesystem::create_directory("store.reg");  // not a file: neither readable nor creatable
  EXPECT_FALSE(ReadSettings("store.reg"));
  // Although the field was emptied before the read, a failed read puts the default update URL
  // back.
  EXPECT_EQ(Settings().httpproxy_updateurl, kDefaultUpdateUrl);
  EXPECT_TRUE(ConfigCheckState().pending);
  WriteSettings("store.reg");  // reports nothing
  EXPECT_TRUE(prompt_->messages.empty());
}

TEST_F(SettingsStoreTest, ARefusedStoreWriteIsLoggedAndShownAndTheOldStoreStays) {
  // Both refuse root as well: no directory to write in, and a name so long that no
  // temporary file beside it can be named.
  Write("plain-file", "not a directory");
  // A 250-character name that already holds a store. The write must fail, and the old text, a
  // header plus one value, must survive unchanged.
  const std::string long_name(250, 's');
  const std::string old_store = std::string("Windows Registry Editor Version 5.00\r\n\r\n[") + RegStore::kKeyPath +
                                "]\r\n\"socks_port\"=\"1090\"\r\n";
  Write(long_name, old_store);
  struct Case {
    std::string path;
    std::string old_text;  // empty: there is no store
  } cases[] = {{"plain-file/store.reg", ""}, {long_name, old_store}};
  for (const Case& c : cases) {
    prompt_->messages.clear();
    Settings().socks_port = "2000";
    EXPECT_FALSE(WriteSettings(c.path)) << c.path;
    ASSERT_EQ(prompt_->messages.size(), 1u) << c.path;
    const std::string& shown = prompt_->messages[0];
    // rfind with position 0 returning 0 means the shown message starts with this prefix.
    EXPECT_EQ(shown.rfind("Cannot write the settings to \"" + c.path + "\": ", 0), 0u) << shown;
    // The same text that was shown must also be in the exception log, ended by CRLF.
    EXPECT_NE(Read(kExceptionLogFile).find(shown + "\r\n"), std::string::npos) << c.path;
    if (!c.old_text.empty()) {
      EXPECT_EQ(Read(c.path), c.old_text);
    }
  }
}

TEST_F(SettingsStoreTest, StringsSurviveASaveAndALoad) {
  // Quotes, backslashes and each mix of CR and LF must come back unchanged after escaping and
  // unescaping. That includes a backslash before "n" and a trailing backslash.
  const std::string values[] = {
      "p\"a\\ss word", "C:\\lists\\plist.dat", "two\r\nlines", "two\nlines", "\r", "back\\nslash", "back\\\nslash",
      "ends in a backslash\\", "\"\r\n\"",
  };
  for (const std::string& value : values) {
    Settings().socks_pass = value;
    Settings().httpproxy_listname = value;
    ASSERT_TRUE(WriteSettings("store.reg"));
    Settings() = TSettings{};
    ReadSettings("store.reg");
    EXPECT_EQ(Settings().socks_pass, value) << "as written: " << Read("store.reg");
    EXPECT_EQ(Settings().httpproxy_listname, value);
  }
  // As every earlier version wrote a backslash followed by "n": still that.
  RegStore old;
  // In the file this reads "C:\\new". An escaped backslash followed by n must parse as a backslash
  // and the letter n, not as a newline.
  old.Parse("\"socks_pass\"=\"C:\\\\new\"\r\n");
  EXPECT_EQ(std::get<std::string>(*old.Get("socks_pass")), "C:\\new");
}

TEST_F(SettingsStoreTest, RuleFilesLoadAndSaveWithTheSettings) {
  // Blank and whitespace-only lines are dropped, while trailing blanks and duplicates are kept.
  // The loaded lines come out sorted, and Add refuses a line already present.
  Write("allowip.cfg", "192.168.0.9\r\n\r\n   \r\n10.0.0.2 \r\n192.168.0.9\r\n");
  ReadSettings("store.reg");
  EXPECT_EQ(AllowedClients().Lines(), (std::vector<std::string>{"10.0.0.2 ", "192.168.0.9", "192.168.0.9"}));
  EXPECT_EQ(AllowedClientsSnapshot().Get()->Count(), 3);
  EXPECT_FALSE(AllowedClients().Add("192.168.0.9"));  // later duplicates are ignored
  EXPECT_TRUE(BlockedDestinations().Add("ads.example"));
  WriteSettings("store.reg");
  EXPECT_EQ(Read("allowip.cfg"), "10.0.0.2 \r\n192.168.0.9\r\n192.168.0.9\r\n");
  EXPECT_EQ(Read("blockdest.cfg"), "ads.example\r\n");
}

TEST_F(SettingsStoreTest, TheStoreAloneIsWrittenWithEverySettingAsItIsNow) {
  // WriteSettingsStore writes every table field with its current value but leaves the rule files
  // alone. So blockdest.cfg keeps its own text despite the Add, and allowip.cfg is never created.
  ASSERT_TRUE(ReadSettings("store.reg"));  // a new store: the header only
  Write("blockdest.cfg", "ads.example\r\n");
  BlockedDestinations().Add("other.example");  // an edit the rule file has not seen
  Settings().httpproxy_port = "15000";
  ASSERT_TRUE(WriteSettingsStore("store.reg"));
  RegStore store;
  ASSERT_TRUE(store.Load("store.reg"));
  for (const SettingField& field : SettingsTable()) EXPECT_TRUE(store.Get(field.name)) << field.name;
  EXPECT_EQ(store.Get("httpproxy_port"), std::optional<RegStore::Value>(std::string("15000")));
  // The rule files are the user's until the settings are saved whole.
  EXPECT_EQ(Read("blockdest.cfg"), "ads.example\r\n");
  EXPECT_FALSE(std::filesystem::exists("allowip.cfg"));
}

}  // namespace
}  // namespace mk
