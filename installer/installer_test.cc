// Tests of the installer's dictionary, the reading of the server
// configuration file "vjxenv" and init, with real files in a temporary folder.
#include "installer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "test_files.h"
#include "test_trace.h"

namespace {

using namespace vqxtest;

// A key can be inserted only once: the second insert of "A" fails and "1" is kept. After a remove,
// insert of the same key succeeds again, and remove of an absent key reports false.
TEST(StringDict, InsertKeepsThePresentEntry) {
  StringDict d;
  EXPECT_TRUE(d.isEmpty());
  EXPECT_TRUE(d.insert("A", "1"));
  EXPECT_FALSE(d.insert("A", "2"));
  EXPECT_TRUE(d.insert("a", "3"));  // keys are case-sensitive
  ASSERT_NE(d.find("A"), nullptr);
  EXPECT_EQ(*d.find("A"), "1");
  EXPECT_EQ(*d.find("a"), "3");
  EXPECT_EQ(d.find("b"), nullptr);
  EXPECT_EQ(d.entries(), 2u);
  std::string seen;
  for (const auto& kv : d) seen += kv.first + kv.second;
  // The dictionary fixes no iteration order, so both orders of the two entries are accepted.
  EXPECT_TRUE(seen == "A1a3" || seen == "a3A1") << seen;
  EXPECT_TRUE(d.remove("A"));
  EXPECT_FALSE(d.remove("A"));
  EXPECT_TRUE(d.insert("A", "4"));
  d.clear();
  EXPECT_TRUE(d.isEmpty());
}

// Each test gets a fresh temporary folder. home_ keeps a trailing slash because it is handed to
// the installer as its home path and test paths are built by appending to it.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    home_ = tmp_.path() + "/";
  }
  void writeConfig(const std::string& text) {
    // read_config looks for vjxenv under config/.ConfigData below the home path, so every case
    // overwrites this one file.
    writeFile(home_ + "config/.ConfigData/vjxenv", text);
  }
  // Sends the whole installer trace to a file; returns its path.
  std::string traceAll() {
    // The trace lives in an optional so that only tests calling traceAll start one, and it ends
    // with the fixture.
    trace_.emplace(home_ + "trace.log", "ERROR (UNIT:zj9 ALL)",
                   TraceSetting::kSettingsLayer);
    return trace_->path();
  }

  TempDir tmp_;
  std::string home_;
  std::optional<ScopedTrace> trace_;
};

// Records count only after a line that begins exactly with "FIELDSEP=". The characters after it,
// up to a blank, plus "=" itself form the separator set. The first record's name becomes hvn_name,
// and a record naming another server ends the reading.
TEST_F(ConfigTest, ReadingTheServerConfiguration) {
  struct Case {
    const char* what;
    std::string text;
    const char* hvn;
    const char* binarch;
    const char* protocol;
    const char* port;
    const char* hostname;
  };
  // The line is read in pieces of 511 characters. "S|BINARCH|" is 10 characters, so the value is
  // 501 x's and fills the first piece exactly. Whatever follows is read as a new record.
  const std::string longValue(511 - std::string("S|BINARCH|").size(), 'x');
  const Case cases[] = {
      {"no separator line: nothing read",
       "S|BINARCH|sol\nS|PORTNUMBER|1\n", "", "", "", "", ""},
      {"a record before the separator line is ignored",
       "S|BINARCH|early|\nFIELDSEP=|\nS|PORTNUMBER|1|\n", "S", "", "", "1", ""},
      {"every key, values ended by a separator",
       "junk\nFIELDSEP=|\nSRV|BINARCH|sol286|\nSRV|NETWORKPROTOCOL|tcp|\n"
       "SRV|PORTNUMBER|1918|\nSRV|HOSTNAME|cfghost|more|ignored\n",
       "SRV", "sol286", "tcp", "1918", "cfghost"},
      {"the last field of a line keeps its line feed",
       "FIELDSEP=|\nSRV|PORTNUMBER|1918\nSRV|BINARCH|b\n", "SRV", "b\n", "",
       "1918\n", ""},
      {"\"=\" belongs to the set; runs of separators count as one",
       "FIELDSEP=|\n||SRV=|=BINARCH==sol|\n", "SRV", "sol", "", "", ""},
      {"blank before FIELDSEP: not a separator line",
       " FIELDSEP=|\nS|BINARCH|x|\n", "", "", "", "", ""},
      {"blank between FIELDSEP and \"=\": not a separator line",
       "FIELDSEP =|\nS|BINARCH|x|\n", "", "", "", "", ""},
      {"tab before FIELDSEP: not a separator line",
       "\tFIELDSEP=|\nS|BINARCH|x|\n", "", "", "", "", ""},
      {"a blank after \"=\" ends the set: \"=\" alone",
       "FIELDSEP= |\nS=BINARCH=a|b=\n", "S", "a|b", "", "", ""},
      {"default records anywhere change nothing",
       "FIELDSEP=|\ndefault|BINARCH|d|\nS|BINARCH|s|\ndefault|PORTNUMBER|9|\n"
       "S|PORTNUMBER|1|\ndefault|HOSTNAME|h|\n",
       "S", "s", "", "1", ""},
      {"a second server ends the reading",
       "FIELDSEP=|\nA|BINARCH|a|\nB|BINARCH|b|\nA|PORTNUMBER|1|\n", "A", "a",
       "", "", ""},
      {"a key again replaces the value; unknown keys are ignored",
       "FIELDSEP=|\nS|PORTNUMBER|1|\nS|OTHER|x|\nS|PORTNUMBER|2|\nS|BINARCH\n",
       "S", "", "", "2", ""},
      {"an empty line is a record named by the line feed",
       "FIELDSEP=|\n\nS|BINARCH|x|\n", "\n", "", "", "", ""},
      {"an empty line between records ends the reading",
       "FIELDSEP=|\nS|BINARCH|x|\n\nS|PORTNUMBER|1|\n", "S", "x", "", "", ""},
      {"CRLF: the carriage return joins the set",
       "FIELDSEP=|\r\nS|NETWORKPROTOCOL|ip.pipe\r\nS|IPPIPEPORTNUMBER|1918\r\n",
       "S", "", "ip.pipe", "1918", ""},
      {"a long line: its second piece names another server",
       "FIELDSEP=|\nS|BINARCH|" + longValue + "T|x\nS|PORTNUMBER|1|\n", "S",
       longValue.c_str(), "", "", ""},
      {"a long line: a second piece naming the server is read",
       "FIELDSEP=|\nS|BINARCH|" + longValue + "S|PORTNUMBER|77|\n", "S",
       longValue.c_str(), "", "77", ""},
      {"last line without a line feed",
       "FIELDSEP=|\nS|BINARCH|sol", "S", "sol", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeConfig(c.text);
    Installer610 inst;
    EXPECT_EQ(inst.read_config(home_), 0);
    EXPECT_EQ(inst.hvn_name, c.hvn);
    EXPECT_EQ(inst.binarch, c.binarch);
    EXPECT_EQ(inst.protocol, c.protocol);
    EXPECT_EQ(inst.port, c.port);
    EXPECT_EQ(inst.hostname, c.hostname);
    // xqv_families is built even when port and protocol are empty, giving "XQV_FAMILIES=PORT:
    // USE:Y".
    EXPECT_EQ(inst.xqv_families, std::string("XQV_FAMILIES=PORT:") + c.port +
                                     " " + c.protocol + " USE:Y");
  }
}

// The port depends on the protocol. ip.pipe takes IPPIPEPORTNUMBER, ip.spipe takes
// IPSPIPEPORTNUMBER, sna gets 135 and any other protocol takes PORTNUMBER. A missing
// protocol-specific key leaves the port empty instead of falling back.
TEST_F(ConfigTest, PortByProtocol) {
  struct Case {
    const char* protocolField;  // the line after the key
    const char* ports;          // further records
    const char* port;
    const char* xqv;
  };
  const Case cases[] = {
      {"ip.pipe|\n", "S|PORTNUMBER|1|\nS|IPPIPEPORTNUMBER|2|\nS|IPSPIPEPORTNUMBER|3|\n",
       "2", "XQV_FAMILIES=PORT:2 ip.pipe USE:Y"},
      {"ip.pipe|\n", "S|PORTNUMBER|1|\n", "", "XQV_FAMILIES=PORT: ip.pipe USE:Y"},
      {"ip.spipe|\n", "S|PORTNUMBER|1|\nS|IPSPIPEPORTNUMBER|3|\n", "3",
       "XQV_FAMILIES=PORT:3 ip.spipe USE:Y"},
      {"ip.spipe|\n", "S|IPPIPEPORTNUMBER|2|\n", "",
       "XQV_FAMILIES=PORT: ip.spipe USE:Y"},
      {"sna|\n", "S|PORTNUMBER|1|\n", "135", "XQV_FAMILIES=PORT:135 sna USE:Y"},
      {"tcp|\n", "S|PORTNUMBER|1|\nS|IPPIPEPORTNUMBER|2|\n", "1",
       "XQV_FAMILIES=PORT:1 tcp USE:Y"},
      // A protocol ending its line carries the line feed and matches nothing.
      {"ip.pipe\n", "S|PORTNUMBER|1|\nS|IPPIPEPORTNUMBER|2|\n", "1",
       "XQV_FAMILIES=PORT:1 ip.pipe\n USE:Y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocolField);
    // NETWORKPROTOCOL is written after the port records, so the port must be chosen once the whole
    // file has been read, not as records arrive.
    writeConfig(std::string("FIELDSEP=|\n") + c.ports + "S|NETWORKPROTOCOL|" +
                c.protocolField);
    Installer610 inst;
    EXPECT_EQ(inst.read_config(home_), 0);
    EXPECT_EQ(inst.port, c.port);
    EXPECT_EQ(inst.xqv_families, c.xqv);
  }
}

// When the file cannot be opened, read_config returns the errno value and leaves port as it was
// and xqv_families empty.
TEST_F(ConfigTest, UnreadableConfigurationGivesTheErrorNumber) {
  std::string trace = traceAll();
  Installer610 inst;
  inst.port = "keep";
  EXPECT_EQ(inst.read_config(home_), ENOENT);
  EXPECT_EQ(inst.port, "keep");
  EXPECT_EQ(inst.xqv_families, "");

  // "config" is a plain file, so the path cannot be followed.
  writeFile(home_ + "config", "x");
  // The same instance is reused: the second failure must report its own errno, not the first one.
  EXPECT_EQ(inst.read_config(home_), ENOTDIR);
  EXPECT_NE(readFile(trace).find("Error: Can't open vjxenv\n"), std::string::npos);
}

// init replaces the configured HOSTNAME with the machine's own name. resolve expands ${...}
// symbols: HOMEPATH and SRCPATH lose their trailing slash. So "/img/QORB/" plus "/${BINARCH}"
// gives "/img/QORB/sol".
TEST_F(ConfigTest, InitUsesTheLocalHostNameAndDefinesTheSymbols) {
  writeConfig("FIELDSEP=|\nSRV|HOSTNAME|cfghost|\nSRV|BINARCH|sol|\n"
              "SRV|NETWORKPROTOCOL|sna|\n");
  std::string trace = traceAll();
  Installer610 inst;
  EXPECT_EQ(inst.init("/img/QORB/", home_), 0);
  // The buffer is zeroed and one byte is held back, so a truncated name still ends in a null.
  char host[512] = {0};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(inst.hostname, host);
  EXPECT_EQ(inst.tmp_path, InstallUtil::get_tmp_path());
  EXPECT_EQ(inst.xqv_families, "XQV_FAMILIES=PORT:135 sna USE:Y");
  std::string out;
  EXPECT_EQ(inst.resolve("${HOMEPATH}/tables/${HVNNAME}|${SRCPATH}/${BINARCH}", out), 0);
  EXPECT_EQ(out, home_.substr(0, home_.size() - 1) + "/tables/SRV|/img/QORB/sol");

  std::string log = readFile(trace);
  // Each expected trace line is matched together with its line feed, so a line carrying extra text
  // after the value fails.
  const std::string lines[] = {"QORB name <SRV>", "src path....</img/QORB/>", "home path...<" + home_ + ">",
        "protocol....<sna>", "port........<135>", "hvn name....<SRV>",
        "binarch.....<sol>", "rc..........<0>"};
  for (const std::string& line : lines)
    EXPECT_NE(log.find(line + "\n"), std::string::npos) << line;
}

// A failed read still defines the symbols. HOMEPATH keeps the path as given, since it has no
// trailing slash to drop, and BINARCH and HVNNAME resolve to empty strings.
TEST_F(ConfigTest, FailedInitStillDefinesTheSymbols) {
  Installer610 inst;
  EXPECT_EQ(inst.init("/img/QORB/", home_ + "nothere"), ENOENT);
  EXPECT_EQ(inst.tmp_path, "");
  EXPECT_EQ(inst.hostname, "");
  EXPECT_EQ(inst.xqv_families, "");
  std::string out;
  EXPECT_EQ(inst.resolve("${HOMEPATH}|${SRCPATH}|${BINARCH}|${HVNNAME}", out), 0);
  EXPECT_EQ(out, home_ + "nothere|/img/QORB||");
}

// An empty home becomes "./", so HOMEPATH resolves to "." The result of init is not checked,
// because it depends on the working directory.
TEST(Init, EmptyHomeMeansTheCurrentDirectory) {
  Installer610 inst;
  inst.init("img/", "");
  EXPECT_EQ(inst.home_path, "./");
  std::string out;
  EXPECT_EQ(inst.resolve("${HOMEPATH}/x", out), 0);
  EXPECT_EQ(out, "./x");
}

}  // namespace
