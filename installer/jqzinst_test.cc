// Runs the real jqzinst through the shell against a scratch server tree, a
// scratch installation image and a stand-in seeding tool.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "jqzinst_test_util.h"
#include "test_files.h"
#include "test_process.h"
#include "test_text.h"

namespace {

using namespace vqxtest;

namespace fs = std::filesystem;

const char* const kUsage =
    "Usage: zj9inst [-c key=val] [-e] [-f] [-h home] [-m mod] [-s] [-v ver] [-V] src_dir\n"
    "  -c key=val Add key=val in ZVJENV if not already there.\n"
    "             or updates it to new value\n"
    "  -e       Copy files only.  Skip seeding.\n"
    "  -f       Force file copy.  (Deprecated)\n"
    "  -h home  Installation directory.  If not specified here,\n"
    "           then it must be defined thru env var QUORLA_HOME.\n"
    "  -m mod   Use 'mod' as module name.  This will cause ZVJENV\n"
    "           to be updated, and 'mod' appended to VZQ_RUN.\n"
    "  -s       Seeding only.  Skip copying\n"
    "  -v ver   Version of the source image.  Currently only\n"
    "           610 is supported.  Default is 610.\n"
    "  -V       Print out version as vvrrmmff.  If this is the\n"
    "           only option, exit right away.\n";

// Every entry under dir but the run's own log (logs/jqzinst.log): a file's
// bytes, a link's target or "<dir>", by path; what a run that must change
// nothing is compared with.
std::map<std::string, std::string> TreeOf(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = e.path().lexically_relative(dir).string();
    if (rel == "logs/jqzinst.log") continue;
    if (e.is_symlink())
      tree[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory())
      tree[rel] = "<dir>";
    else
      tree[rel] = readFile(e.path());
  }
  return tree;
}

// True when the trace holds exactly one error line and it ends with line.
::testing::AssertionResult OnlyErrorIs(const std::string& trace, const std::string& line) {
  const std::string errors = ErrorLines(trace);
  if (countOf(errors, "\n") == 1 && errors.size() >= line.size() &&
      errors.compare(errors.size() - line.size(), line.size(), line) == 0)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "error lines:\n" << errors << "wanted only:\n" << line;
}

TEST_F(JqzinstTest, VersionAloneAndAmongOtherOptions) {
  RunResult alone = RunIt({"-V"});
  EXPECT_EQ(alone.status, 0);
  EXPECT_EQ(alone.out, "06100400\n");
  EXPECT_EQ(alone.err, "");
  EXPECT_FALSE(fs::exists(home / "logs/jqzinst.log"));

  RunResult among = RunIt({"-V", "-s", "-e", "-h", home.string(), img.string()});
  EXPECT_EQ(among.status, 0);
  const std::string line = std::string(JQZINST_PATH) + " version 06100400\n";
  EXPECT_EQ(among.out.rfind(line, 0), 0u) << among.out;
  // The inner run writes the same line again, into the log.
  EXPECT_EQ(Log(), line + "Calling go\nExiting with rc <0>\n");
}

TEST_F(JqzinstTest, UsageTextForBadCommandLines) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-x", "/img"},
      {"-h"},
      {"-e"},
      {"/img", "-s"},
      {"/img", "/other"},
      {"-"},
      {"-", "/img"},
      {""},
      {"-e", ""},
      {"-o"},
      {"-c"},
      {"-:", "/img"},
      {"-V", "-V"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "]";
    RunResult r = RunIt(args);
    EXPECT_EQ(r.status, 254) << shown;
    EXPECT_EQ(r.err, kUsage) << shown;
    if (args.empty() || args[0] != "-V") {
      EXPECT_EQ(r.out, "") << shown;
    }
  }
  EXPECT_FALSE(fs::exists(root / "jqzinst.log"));
}

TEST_F(JqzinstTest, RefusedSettingsAndVersionsEndBeforeTheReRun) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-c", "VZQ_RUN=x", "/img"}, "Error: Bad env var VZQ_RUN=x\n"},
      {{"-c", "vzq_run=x", "/img"}, "Error: Bad env var vzq_run=x\n"},
      {{"-c", "A=1", "-c", "a=2", "/img"}, "Error: Bad env var a=2\n"},
      {{"-c", "novalue", "/img"}, "Error: Bad env var novalue\n"},
      {{"-c", "=x", "/img"}, "Error: Bad env var =x\n"},
      // A line end in a key or a value would write a line of its own.
      {{"-c", "A=1\nVZQ_RUN=evil", "/img"}, "Error: Bad env var A=1\nVZQ_RUN=evil\n"},
      {{"-c", "A\r=1", "/img"}, "Error: Bad env var A\r=1\n"},
      {{"-c", "A=1\r", "/img"}, "Error: Bad env var A=1\r\n"},
      {{"-m", "kex\nKEX_LEVEL=3", "/img"}, "Error: Bad module list kex\nKEX_LEVEL=3\n"},
      {{"-m", "a\r", "/img"}, "Error: Bad module list a\r\n"},
      {{"-v", "620", "/img"}, "Error: Version 620 not supported\n"},
      {{"-v", "", "/img"}, "Error: Version  not supported\n"},
      // The rest of the command line is not scanned after a refusal.
      {{"-v", "61", "-x", "a", "b"}, "Error: Version 61 not supported\n"},
  };
  for (const Case& c : cases) {
    RunResult r = RunIt(c.args, {"QUORLA_HOME=" + home.string()});
    EXPECT_EQ(r.status, 254) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "Exiting with rc <-2>\n") << c.err;
  }
  EXPECT_FALSE(fs::exists(home / "logs/jqzinst.log"));
  // An accepted version goes on to the installation.
  EXPECT_EQ(RunIt({"-v", "610", "-s", "-e", "-h", home.string(), img.string()}).status, 0);
}

// Settings and modules holding line ends are refused before anything
// changes, in the run the user starts and in a run started with "-o".
TEST_F(JqzinstTest, LineEndsInSettingsOrModulesChangeNothing) {
  const fs::path env = home / "tables/SRV/ZVJENV";
  const std::string old = readFile(env);
  const std::string logs = (root / "other logs/").string();
  fs::create_directories(logs);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-e", "-c", "KEX_LEVEL=2\nVZQ_RUN=evil", "-h", home.string(), img.string()},
       "Error: Bad env var KEX_LEVEL=2\nVZQ_RUN=evil\n"},
      {{"-e", "-m", "kex\nKEX_LEVEL=3", "-h", home.string(), img.string()},
       "Error: Bad module list kex\nKEX_LEVEL=3\n"},
      {{"-o", logs, "-e", "-c", "A=2\r", "-h", home.string(), img.string()},
       "Error: Bad env var A=2\r\n"},
      {{"-o", logs, "-e", "-c", "A=2", "-m", "kex\r", "-h", home.string(), img.string()},
       "Error: Bad module list kex\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    RunResult r = RunIt(c.args);
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "Exiting with rc <-2>\n");
    EXPECT_EQ(readFile(env), old);
    EXPECT_FALSE(fs::exists(home / "tables/SRV/.archive"));
    EXPECT_FALSE(fs::exists(home / "logs/jqzinst.log"));
    EXPECT_FALSE(fs::exists(home / "tables/SRV/ATTRLIB/x.atr"));
  }
}

TEST_F(JqzinstTest, InstallsEveryDestinationOfTheJob) {
  RunResult r = RunIt({"-c", "a=new", "-c", " NEW = 1 ", "-m", "mod2", "-h", home.string(), img.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err << readFile(Trace());

  const std::string logDir = home.string() + "/logs/";
  EXPECT_EQ(r.out, "Invoking cmd <" + Q(JQZINST_PATH) + " -o " + Q(logDir) +
                       " '-c' 'a=new' '-c' ' NEW = 1 ' '-m' 'mod2' '-h' " + Q(home.string()) +
                       " " + Q(img.string()) + " >>" + Q(logDir + "jqzinst.log") + ">\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Log(), "Calling go\nExiting with rc <0>\n");
  // The re-run traces its whole unit set, its parameters first.
  const std::string trace = readFile(Trace());
  for (const char* t : {"Parameters begin-----------------", "....<-c>", "....<a=new>",
                        "Parameters end ------------------", "Exiting with rc <0>"})
    EXPECT_NE(trace.find(t), std::string::npos) << t;

  struct Dest {
    const char* path;  // under the installation directory
    const char* text;
  };
  const Dest dests[] = {
      // Plain files of the image's directories, carriage returns removed.
      {"tables/SRV/ATTRLIB/x.atr", "attr\nline\n"},
      {"tables/SRV/RVZQCATL/x.cat", "cat\n"},
      {"tables/SRV/ZEVLIB/x.zev", "img zev\n"},
      {"tables/mirdaksu/ATTRLIB/x.atr", "attr\nline\n"},
      {"tables/mirdaksu/RVZQCATL/x.cat", "cat\n"},
      {"tables/mirdaksu/ZEVLIB/x.zev", "img zev\n"},
      {"tables/mirdaksu/SQLLIB/a.sql", "select 1;\n"},
      {"tables/mirdaksu/SQLLIB/notes.txt", "notes\n"},
      {"tables/mirdaksu/SQLLIB/c_del.sql", "delete;\n"},
      // The BINARCH trees: TABLE overwritten unchanged.
      {"tables/SRV/f", "new f\r\n"},
      // TABLE_PRESERVE: existing files kept, missing ones copied unchanged.
      {"tables/SRV/p", "server p\n"},
      {"tables/SRV/p2", "image p2\r\n"},
      {"arch/ms/lib/libx.so", "lib\r\n"},
      {"arch/ms/lib/sub/deep", "deep\r\n"},
      {"arch/ms/bin/prog", "prog\r\n"},
      // TABLE_TXT overwritten without carriage returns; TABLE_PRESERVE_TXT
      // keeps what is there and adds the rest without them.
      {"tables/SRV/t", "new t\n"},
      {"tables/SRV/pt", "server pt\n"},
      {"tables/SRV/pt2", "image pt2\n"},
      // The BINARCH ZEVLIB files come last, stripped, over the earlier copies.
      {"tables/SRV/ZEVLIB/z.zev", "binarch z\n"},
      {"tables/mirdaksu/ZEVLIB/z.zev", "binarch z\n"},
      // The environment file.
      {"tables/SRV/ZVJENV", "A=new\nVZQ_RUN=core ; base;mod2\nKEEP = me\nNEW=1\n"},
      // One seeding log per SQL file, in the log directory.
      {"logs/a.sql.log", "seeded a.sql\n"},
      {"logs/B.SQL.log", "seeded B.SQL\n"},
  };
  for (const Dest& d : dests) EXPECT_EQ(readFile(home / d.path), d.text) << d.path;
  EXPECT_FALSE(fs::exists(home / "tables/SRV/ATTRLIB/sub"));
  EXPECT_FALSE(fs::exists(home / "logs/c_del.sql.log"));
  EXPECT_FALSE(fs::exists(home / "logs/notes.txt.log"));

  // The previous environment file is kept in .archive.
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(home / "tables/SRV/.archive")) backups.push_back(e.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].filename().string().rfind("ZVJENV_", 0), 0u);
  EXPECT_EQ(readFile(backups[0]), "A=old\nVZQ_RUN=core ; base\nKEEP = me\n");

  // The seeding tool saw its answers and settings; its input file is gone.
  const std::string rec = readFile(Rec());
  EXPECT_EQ(countOf(rec, "--- "), 2) << rec;
  const std::string sqllib = "SQLLIB=" + home.string() + "/tables/mirdaksu/SQLLIB\n";
  for (const char* name : {"a.sql", "B.SQL"}) {
    size_t at = rec.find(std::string("--- ") + name + "\n");
    ASSERT_NE(at, std::string::npos) << name;
    std::string entry = rec.substr(at, rec.find("--- ", at + 4) - at);
    EXPECT_NE(entry.find("input=ip.pipe\n" + HostName() + "\n1918\n" + name + "\nend|\n"),
              std::string::npos) << entry;
    EXPECT_NE(entry.find(sqllib + "XQV_FAMILIES=PORT:1918 ip.pipe USE:Y\nZVJ_TYK1=ERROR\n"),
              std::string::npos) << entry;
    size_t s = entry.find("stdin=") + 6;
    std::string rsp = entry.substr(s, entry.find('\n', s) - s);
    EXPECT_NE(rsp.find("jqzseed_"), std::string::npos) << rsp;
    EXPECT_FALSE(fs::exists(rsp)) << rsp;
  }

  // A second run appends to the log; the unchanged environment file is not
  // backed up again.
  RunResult again = RunIt({"-c", "a=new", "-h", home.string(), img.string()});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(Log(), "Calling go\nExiting with rc <0>\nCalling go\nExiting with rc <0>\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(home / "tables/SRV/.archive"),
                          fs::directory_iterator{}), 1);
  EXPECT_EQ(readFile(home / "logs/a.sql.log"), "seeded a.sql\nseeded a.sql\n");
}

TEST_F(JqzinstTest, SkipOptionsLeaveOutTheirSteps) {
  struct Case {
    std::vector<std::string> opts;
    bool copied, seeded, envChanged;
    std::vector<std::string> traced;
  };
  const std::vector<Case> cases = {
      {{"-e"}, true, false, true, {"Seeding disabled"}},
      {{"-s"}, false, true, false, {"Copying disabled"}},
      {{"-s", "-e"}, false, false, false, {"Copying disabled", "Seeding disabled"}},
      {{"-es"}, true, false, true, {"Seeding disabled"}},  // the s is ignored
      {{"-f"}, true, true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opts[0] + (c.opts.size() > 1 ? " " + c.opts[1] : ""));
    fs::remove_all(home);
    fs::remove(Rec());
    fs::remove(Trace());
    MakeServer(home);
    std::vector<std::string> args = c.opts;
    for (const std::string& a : {std::string("-c"), std::string("Z=9"), std::string("-h"),
                                 home.string(), img.string()})
      args.push_back(a);
    RunResult r = RunIt(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::exists(home / "tables/SRV/ATTRLIB/x.atr"), c.copied);
    EXPECT_EQ(fs::exists(home / "tables/mirdaksu/SQLLIB/a.sql"), c.copied);
    EXPECT_EQ(fs::exists(Rec()), c.seeded);
    EXPECT_EQ(fs::exists(home / "logs/a.sql.log"), c.seeded);
    EXPECT_EQ(readFile(home / "tables/SRV/ZVJENV").find("Z=9\n") != std::string::npos, c.envChanged);
    const std::string trace = readFile(Trace());
    for (const std::string& t : c.traced) EXPECT_NE(trace.find(t), std::string::npos) << t;
    EXPECT_EQ(Log(), "Calling go\nExiting with rc <0>\n");
  }
}

TEST_F(JqzinstTest, FailingStepsGiveTheirExitStatus) {
  struct Case {
    const char* name;
    std::function<void(JqzinstTest&)> setup;
    int status;
    std::function<void(JqzinstTest&)> check;
  };
  const std::vector<Case> cases = {
      {"no server configuration",
       [](JqzinstTest& t) { fs::remove(t.home / "config/.ConfigData/vjxenv"); }, 2,
       [](JqzinstTest& t) {
         EXPECT_EQ(t.Log(), "Exiting with rc <2>\n");
         EXPECT_FALSE(fs::exists(t.home / "tables/SRV/ATTRLIB/x.atr"));
       }},
      {"copy of row 1 fails",
       [](JqzinstTest& t) { fs::remove_all(t.home / "tables/SRV/ATTRLIB"); }, 251,
       [](JqzinstTest& t) {
         EXPECT_EQ(t.Log(), "Calling go\nExiting with rc <-5>\n");
         EXPECT_FALSE(fs::exists(t.home / "tables/mirdaksu/ATTRLIB/x.atr"));
         EXPECT_FALSE(fs::exists(t.Rec()));
       }},
      {"backup of the environment file fails",
       [](JqzinstTest& t) { writeFile(t.home / "tables/SRV/.archive", "a plain file\n"); }, 247,
       [](JqzinstTest& t) {
         // Rows 1 to 13 stay done; rows 15 to 17 do not run.
         EXPECT_EQ(readFile(t.home / "tables/SRV/t"), "new t\n");
         EXPECT_EQ(readFile(t.home / "tables/SRV/ZEVLIB/z.zev"), "binarch z\r\n");
         EXPECT_EQ(readFile(t.home / "tables/SRV/ZVJENV"), "A=old\nVZQ_RUN=core ; base\nKEEP = me\n");
         EXPECT_FALSE(fs::exists(t.Rec()));
       }},
      {"no environment file",
       [](JqzinstTest& t) { fs::remove(t.home / "tables/SRV/ZVJENV"); }, 249,
       [](JqzinstTest& t) { EXPECT_FALSE(fs::exists(t.Rec())); }},
      {"image without SQLLIB",
       [](JqzinstTest& t) { fs::remove_all(t.img / "QORB/SQLLIB"); }, 249,
       [](JqzinstTest& t) {
         // Refused before the first step.
         EXPECT_FALSE(fs::exists(t.home / "tables/mirdaksu/ZEVLIB/z.zev"));
         EXPECT_EQ(t.Log(), "Calling go\nExiting with rc <-7>\n");
         EXPECT_FALSE(fs::exists(t.Rec()));
       }},
      {"seeding tool fails",
       [](JqzinstTest& t) { writeFile(t.root / "seed_fail", ""); }, 250,
       [](JqzinstTest& t) {
         EXPECT_EQ(countOf(readFile(t.Rec()), "--- "), 1);  // stops at the first file
         EXPECT_EQ(t.Log(), "Calling go\nExiting with rc <-6>\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    fs::remove_all(img);
    fs::remove(Rec());
    fs::remove(root / "seed_fail");
    MakeServer(home);
    MakeImage(img);
    c.setup(*this);
    RunResult r = RunIt({"-c", "A=changed", "-h", home.string(), img.string()});
    EXPECT_EQ(r.status, c.status) << readFile(Trace());
    c.check(*this);
  }
}

// An operand that names no installation image stops the inner run before
// the job, whatever steps the options leave in it: nothing is copied,
// written or seeded, and one error line tells why.
TEST_F(JqzinstTest, OperandThatIsNoImageChangesNothing) {
  writeFile(root / "image.txt", "not a folder\n");
  struct Case {
    fs::path image;
    const char* why;
  };
  const Case cases[] = {
      {root / "no such image", "it does not exist"},
      {root / "image.txt", "it is not a folder"},
      {root / "image.txt/sub", "it does not exist"},
      {img / "QORB", "it holds no QORB folder"},
  };
  const std::string old = readFile(Env());
  for (const Case& c : cases) {
    // -f changes nothing: the whole job, seeding included.
    for (const char* skip : {"-e", "-s", "-f"}) {
      SCOPED_TRACE(c.image.string() + " " + skip);
      fs::remove_all(home);
      MakeServer(home);
      fs::remove(Trace());
      RunResult r = RunIt({skip, "-c", "K=V", "-h", home.string(), c.image.string()});
      EXPECT_EQ(r.status, 249);
      EXPECT_EQ(Log(), "Exiting with rc <-7>\n");
      const std::string errors = ErrorLines(readFile(Trace()));
      EXPECT_EQ(countOf(errors, "\n"), 1) << errors;
      const std::string line =
          "Error: Bad image folder <" + c.image.string() + ">: " + c.why + "\n";
      EXPECT_TRUE(errors.size() >= line.size() &&
                  errors.compare(errors.size() - line.size(), line.size(), line) == 0)
          << errors;
      EXPECT_EQ(readFile(Env()), old);
      EXPECT_FALSE(fs::exists(Archive()));
      EXPECT_FALSE(fs::exists(home / "tables/mirdaksu/SQLLIB/a.sql"));
      EXPECT_FALSE(fs::exists(Rec()));
    }
  }

  // A QORB folder without any of the folders the steps read is an image:
  // there is nothing to copy, and the settings are written.
  fs::create_directories(root / "bare/QORB");
  fs::create_symlink(img, root / "image link");
  for (const fs::path& image : {root / "bare", root / "image link"}) {
    SCOPED_TRACE(image.string());
    RunResult r = RunIt({"-e", "-c", "K=V", "-h", home.string(), image.string()});
    EXPECT_EQ(r.status, 0) << ErrorLines(readFile(Trace()));
    EXPECT_NE(readFile(Env()).find("K=V\n"), std::string::npos);
  }
  EXPECT_EQ(readFile(home / "tables/mirdaksu/SQLLIB/a.sql"), "select 1;\n");
}

TEST_F(JqzinstTest, FindsTheInstallationDirectory) {
  const std::string h = home.string();
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> hopt;  // "-h" option words
    std::string lookup;             // what the lookup writes
    std::string logDir;             // the "-o" argument of the re-run
  };
  const std::vector<Case> cases = {
      {"QUORLA_HOME", {"QUORLA_HOME=" + h, "QUORLAHOME=/nowhere"}, {}, "QUORLA_HOME is <" + h + ">\n", h + "/logs/"},
      {"QUORLAHOME", {"QUORLAHOME=" + h}, {}, "QUORLAHOME is <" + h + ">\n", h + "/logs/"},
      {"empty QUORLA_HOME", {"QUORLA_HOME=", "QUORLAHOME=" + h + "/"}, {}, "QUORLAHOME is <" + h + "/>\n", h + "/logs/"},
      {"trailing blanks", {"QUORLA_HOME=" + h + "  "}, {}, "QUORLA_HOME is <" + h + "  >\n", h + "/logs/"},
      {"-h wins", {"QUORLA_HOME=/nowhere"}, {"-h", h}, "", h + "/logs/"},
      {"later -h wins", {}, {"-h", "/nowhere", "-h", h + "/"}, "", h + "/logs/"},
      {"empty -h", {"QUORLA_HOME=" + h}, {"-h", ""}, "QUORLA_HOME is <" + h + ">\n", h + "/logs/"},
      {"default", {}, {}, "No QUORLA_HOME or QUORLAHOME found.  Defaulting to .", "./"},
      {"blanks only", {"QUORLA_HOME=  "}, {}, "No QUORLA_HOME or QUORLAHOME found.  Defaulting to .", "./"},
      {"-h .", {"QUORLA_HOME=/nowhere"}, {"-h", "."}, "", "./"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(home / "logs/jqzinst.log");
    fs::remove(home / "jqzinst.log");
    std::vector<std::string> args = c.hopt;
    for (const char* a : {"-s", "-e"}) args.push_back(a);
    args.push_back(img.string());
    RunResult r = RunIt(args, c.env, home);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(c.lookup + "Invoking cmd <" + Q(JQZINST_PATH) + " -o " + Q(c.logDir) + " ", 0), 0u)
        << r.out;
    // The inner run looks the directory up again, into the log.
    const std::string log = readFile((c.logDir == "./" ? home : fs::path(c.logDir)) / "jqzinst.log");
    EXPECT_EQ(log, c.lookup + "Calling go\nExiting with rc <0>\n");
  }
}

TEST_F(JqzinstTest, MissingLogDirectoryStopsTheReRun) {
  fs::remove_all(home / "logs");
  RunResult r = RunIt({"-h", home.string(), img.string()});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err, "");  // the shell's complaint
  EXPECT_FALSE(fs::exists(home / "tables/SRV/ATTRLIB/x.atr"));
}

TEST_F(JqzinstTest, DirectInnerRunInstallsWithoutReRun) {
  fs::path logs = root / "other logs";
  fs::create_directories(logs);
  RunResult r = RunIt({"-o", logs.string() + "/", "-e", "-h", home.string(), img.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Calling go\nExiting with rc <0>\n");
  EXPECT_FALSE(fs::exists(home / "logs/jqzinst.log"));
  EXPECT_EQ(readFile(home / "tables/SRV/ATTRLIB/x.atr"), "attr\nline\n");

  // Seeding logs go under the "-o" prefix.
  r = RunIt({"-o", logs.string() + "/", "-s", "-h", home.string(), img.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(logs / "a.sql.log"), "seeded a.sql\n");
}

TEST_F(JqzinstTest, HostileNamesAreInstalledExactly) {
  const std::string bad = "a b'c\"d$HOME;e`touch pwned1`$(touch pwned2)&|";
  fs::path h = root / ("home " + bad);
  fs::path i = root / ("img " + bad);
  MakeServer(h);
  MakeImage(i);
  writeFile(i / "QORB/ATTRLIB" / (bad + ".atr"), "hostile\r\n");
  writeFile(i / "QORB/SQLLIB" / (bad + ".sql"), "hostile sql\n");
  // The program itself under a hostile path, and a hostile working directory.
  fs::path bin = root / ("bin " + bad);
  fs::create_directories(bin);
  fs::create_symlink(JQZINST_PATH, bin / "jqzinst");
  fs::path cwd = root / ("cwd " + bad);
  fs::create_directories(cwd);

  const std::string value = "x y '$HOME' `touch pwned3` $(touch pwned4);z";
  RunResult r = RunIt({"-c", "HOSTILE=" + value, "-m", "m1;m 2", "-h", h.string(), i.string()}, {},
                      cwd, (bin / "jqzinst").string());
  ASSERT_EQ(r.status, 0) << r.out << r.err << readFile(Trace());
  EXPECT_EQ(readFile(h / "tables/SRV/ATTRLIB" / (bad + ".atr")), "hostile\n");
  EXPECT_EQ(readFile(h / "tables/mirdaksu/ATTRLIB" / (bad + ".atr")), "hostile\n");
  EXPECT_EQ(readFile(h / "tables/mirdaksu/SQLLIB" / (bad + ".sql")), "hostile sql\n");
  EXPECT_EQ(readFile(h / "logs" / (bad + ".sql.log")), "seeded " + bad + ".sql\n");
  EXPECT_EQ(readFile(h / "tables/SRV/ZVJENV"),
            "A=old\nVZQ_RUN=core ; base;m1;m 2\nKEEP = me\nHOSTILE=" + value + "\n");
  EXPECT_EQ(readFile(h / "logs/jqzinst.log"), "Calling go\nExiting with rc <0>\n");
  // The seeding tool got the quoted SQL directory.
  EXPECT_NE(readFile(Rec()).find("SQLLIB=\"" + h.string() + "/tables/mirdaksu/SQLLIB\"\n"), std::string::npos);
  for (const fs::path& d : {root, cwd, h, i, bin, fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/")})
    for (const char* p : {"pwned1", "pwned2", "pwned3", "pwned4"})
      EXPECT_FALSE(fs::exists(d / p)) << d / p;
}

// With seeding on, an image whose SQL folder cannot be listed would fail at
// the seeding, the last step: the run ends before the first one, with one
// error line naming the folder, and nothing is copied, written or seeded.
TEST_F(JqzinstTest, SqlFolderThatCannotBeListedStopsTheRunBeforeAnyStep) {
  const fs::path sqllib = img / "QORB/SQLLIB";
  struct Case {
    const char* name;
    std::function<void()> setup;
    int err;  // why the folder cannot be listed
  };
  const Case cases[] = {
      {"no SQLLIB", [&] { fs::remove_all(sqllib); }, ENOENT},
      {"SQLLIB is a plain file",
       [&] {
         fs::remove_all(sqllib);
         writeFile(sqllib, "select 1;\n");
       },
       ENOTDIR},
  };
  for (const Case& c : cases) {
    for (const std::vector<std::string>& opts :
         {std::vector<std::string>{}, std::vector<std::string>{"-s"}}) {
      SCOPED_TRACE(std::string(c.name) + (opts.empty() ? "" : " " + opts[0]));
      fs::remove_all(home);
      fs::remove_all(img);
      fs::remove(Trace());
      MakeServer(home);
      MakeImage(img);
      c.setup();
      const auto before = TreeOf(home);
      std::vector<std::string> args = opts;
      for (const std::string& a : {std::string("-c"), std::string("K=V"), std::string("-h"),
                                   home.string(), img.string()})
        args.push_back(a);

      RunResult r = RunIt(args);
      EXPECT_EQ(r.status, 249);
      EXPECT_EQ(Log(), "Calling go\nExiting with rc <-7>\n");
      EXPECT_TRUE(OnlyErrorIs(readFile(Trace()), "Error: Can't list <" + sqllib.string() +
                                                     ">: " + std::strerror(c.err) + "\n"));
      EXPECT_EQ(TreeOf(home), before);
      EXPECT_FALSE(fs::exists(Archive()));
      EXPECT_FALSE(fs::exists(Rec()));
    }
  }

  // Without seeding the folder is not needed: the rest installs.
  fs::remove_all(sqllib);
  RunResult r = RunIt({"-e", "-c", "K=V", "-h", home.string(), img.string()});
  EXPECT_EQ(r.status, 0) << ErrorLines(readFile(Trace()));
  EXPECT_NE(readFile(Env()).find("K=V\n"), std::string::npos);
  EXPECT_EQ(readFile(home / "tables/mirdaksu/ZEVLIB/z.zev"), "binarch z\n");
}

// A SQL file name holding a line end would give the seeding tool its pieces
// as answers of their own. With seeding on, the run ends at the first such
// name before the first step, as a failed seeding ends: nothing is copied,
// written or seeded, and one error line shows the name on one line.
TEST_F(JqzinstTest, SqlNameWithLineEndIsNeverSeeded) {
  struct Bad {
    std::string name;
    std::string shown;  // escaped, as the error line shows it
  };
  const Bad lf = {"evil\nend\nDROP.sql", "evil\\nend\\nDROP.sql"};
  const Bad cr = {"cr\r.SQL", "cr\\r.SQL"};
  const std::vector<std::vector<Bad>> cases = {{lf}, {cr}, {lf, cr}};
  const fs::path sqllib = img / "QORB/SQLLIB";
  for (const std::vector<Bad>& bad : cases) {
    for (const char* opt : {"-s", "-f"}) {
      SCOPED_TRACE(bad.back().shown + (bad.size() > 1 ? " and more " : " ") + opt);
      fs::remove_all(home);
      fs::remove_all(img);
      fs::remove(Trace());
      MakeServer(home);
      MakeImage(img);
      for (const Bad& b : bad) writeFile(sqllib / b.name, "drop table t;\n");
      // The error names the first of them in directory order.
      std::string first;
      for (const auto& e : fs::directory_iterator(sqllib)) {
        for (const Bad& b : bad)
          if (e.path().filename() == b.name) first = b.shown;
        if (!first.empty()) break;
      }
      const auto before = TreeOf(home);

      RunResult r = RunIt({opt, "-c", "K=V", "-h", home.string(), img.string()});
      EXPECT_EQ(r.status, 250);
      EXPECT_EQ(Log(), "Calling go\nExiting with rc <-6>\n");
      EXPECT_TRUE(OnlyErrorIs(readFile(Trace()),
                              "Error: SQL file name <" + first + "> holds a line end\n"));
      EXPECT_EQ(TreeOf(home), before);
      EXPECT_FALSE(fs::exists(Archive()));
      EXPECT_FALSE(fs::exists(Rec()));
    }
  }
}

// Names with line ends that seeding leaves out (no ".sql" ending, or a
// "_del") stop nothing: they are copied like any other file, and the SQL
// files are seeded.
TEST_F(JqzinstTest, LineEndsInNamesSeedingLeavesOutStopNothing) {
  const std::vector<std::string> names = {"notes\n.txt", "x_del\n.sql", "Y_DEL\r.SQL",
                                          "a.sql\n", "b.sql\r"};
  for (const std::string& n : names) writeFile(img / "QORB/SQLLIB" / n, "text\n");

  RunResult r = RunIt({"-c", "K=V", "-h", home.string(), img.string()});
  ASSERT_EQ(r.status, 0) << ErrorLines(readFile(Trace()));
  EXPECT_EQ(Log(), "Calling go\nExiting with rc <0>\n");
  for (const std::string& n : names)
    EXPECT_EQ(readFile(home / "tables/mirdaksu/SQLLIB" / n), "text\n") << n;
  EXPECT_NE(readFile(Env()).find("K=V\n"), std::string::npos);
  std::vector<std::string> seeded;  // the names the tool's entries begin with
  std::istringstream lines(readFile(Rec()));
  for (std::string l; std::getline(lines, l);)
    if (l.rfind("--- ", 0) == 0) seeded.push_back(l.substr(4));
  std::sort(seeded.begin(), seeded.end());
  EXPECT_EQ(seeded, (std::vector<std::string>{"B.SQL", "a.sql"}));
}

// The server's account in the runs below: an unprivileged user, since the
// tests themselves run as root and root's cp reuses any file it replaces.
const uid_t kServerUid = 65534;
// Another account, whose group the server's account may be in.
const uid_t kOtherUid = 1000;

// The permission bits of p in octal, as ls and chmod show them.
std::string ModeOf(const fs::path& p) {
  if (!fs::exists(p)) return "<missing>";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", modeBits(p));
  return text;
}

// Copies the program and the libraries of BUILD_LIB_DIR that it loads (as
// ldd finds them) into dir/bin and dir/lib, readable and runnable by all: an
// account that cannot enter the build's folders runs that copy instead, with
// LD_LIBRARY_PATH naming dir/lib.
::testing::AssertionResult CopyProgramWithItsLibraries(const fs::path& dir) {
  RunResult ldd = runProgram("/bin/sh", {"-c", "ldd " + Q(JQZINST_PATH)});
  if (ldd.status != 0) return ::testing::AssertionFailure() << "ldd: " << ldd.err;
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "lib");
  const fs::perms all = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  std::vector<std::pair<fs::path, fs::path>> copies = {{JQZINST_PATH, dir / "bin/jqzinst"}};
  const fs::path libDir = fs::weakly_canonical(BUILD_LIB_DIR);
  std::istringstream lines(ldd.out);
  for (std::string l; std::getline(lines, l);) {
    // "\tlibzvj.so => /path/to/libzvj.so (0x...)"
    const std::size_t arrow = l.find(" => ");
    if (arrow == std::string::npos) continue;
    const std::size_t from = arrow + 4;
    const fs::path lib = l.substr(from, l.find(" (", from) - from);
    if (fs::weakly_canonical(lib).parent_path() == libDir)
      copies.emplace_back(lib, dir / "lib" / lib.filename());
  }
  if (copies.size() < 2)
    return ::testing::AssertionFailure() << "no library of " << BUILD_LIB_DIR << " in:\n"
                                         << ldd.out;
  for (const auto& c : copies) {
    std::error_code ec;
    fs::copy_file(c.first, c.second, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::permissions(c.second, all, ec);
    if (ec) return ::testing::AssertionFailure() << c.first << ": " << ec.message();
  }
  return ::testing::AssertionSuccess();
}

// ZVJENV replaced under the server's account keeps its permission bits, with
// the owner's write bit added, so that the new file lets every reader of the
// old one in; its owner and group stay where the account may write it, and
// nothing is left beside it.
TEST_F(JqzinstTest, ReplacedZvjenvKeepsItsPermissionsUnderTheServersAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "starting the installer as uid 65534 needs root";
  if (runProgram("/bin/sh", {"-c", "setpriv --reuid=65534 --regid=65534 --clear-groups true"}).status != 0)
    GTEST_SKIP() << "setpriv cannot start a command as uid 65534";
  // The account runs a copy inside root: the build may lie where it cannot
  // enter.
  const fs::path prog = root / "prog";
  ASSERT_TRUE(CopyProgramWithItsLibraries(prog));
  const std::string program = (prog / "bin/jqzinst").string();
  const std::vector<std::string> libs = {"LD_LIBRARY_PATH=" + (prog / "lib").string()};
  for (const auto& e : fs::recursive_directory_iterator(root))
    ASSERT_EQ(lchown(e.path().c_str(), kServerUid, kServerUid), 0) << e.path();
  ASSERT_EQ(lchown(root.c_str(), kServerUid, kServerUid), 0);
  launcher = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  // cp makes the new file under the creation mask; fix it for the run.
  shellPrefix = "umask 022; ";
  RunResult version = RunIt({"-V"}, libs, {}, program);
  ASSERT_EQ(version.out, "06100400\n") << "uid 65534 cannot run " << program << ": "
                                       << version.err;

  struct Case {
    const char* name;
    uid_t owner;
    unsigned mode;
    const char* expected;  // the replacing adds the owner's write bit
    uid_t dirOwner;        // of the directory that holds ZVJENV (mode 0755)
    unsigned archiveMode = 0755;
    bool inOwnersGroup = false;  // the account is also in the group of ZVJENV
  };
  const Case cases[] = {
      {"read-only to its owner", kServerUid, 0444, "0644", kServerUid},
      {"read-only to its owner and group", kServerUid, 0440, "0640", kServerUid},
      // The new file is the installer's; the old one was not its to write.
      {"another user's, readable by all", 0, 0644, "0644", kServerUid},
      {"another user's, executable by all", 0, 0755, "0755", kServerUid},
      // Read through the others' bit; the installer, owner of the new file,
      // can still read it.
      {"another user's, readable by group and others only", 0, 0044, "0644", kServerUid},
      {"writable by its owner", kServerUid, 0664, "0664", kServerUid},
      // No new file can be made beside it: ZVJENV is written in place.
      {"writable by its owner in a directory closed to it", kServerUid, 0644, "0644", 0},
      {"another user's, writable by all", 0, 0666, "0666", kServerUid},
      // A backup folder the installer may write but not read is no failure.
      {"writable by its owner, backup folder not readable", kServerUid, 0664, "0664",
       kServerUid, 0300},
      // The owner cannot be given, the group can: the group still reads it.
      {"another user's, readable by its group, which the account is in", kOtherUid, 0640,
       "0640", kServerUid, 0755, true},
  };
  const fs::path env = home / "tables/SRV/ZVJENV";
  const std::string old = "A=old\nVZQ_RUN=core ; base\nKEEP = me\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcher = {"setpriv", "--reuid=65534", "--regid=65534",
                c.inOwnersGroup ? "--groups=" + std::to_string(c.owner) : "--clear-groups"};
    const fs::path dir = home / "tables/SRV";
    ASSERT_EQ(lchown(dir.c_str(), kServerUid, kServerUid), 0);
    fs::remove_all(dir / ".archive");
    fs::remove(env);
    writeFile(env, old);
    ASSERT_EQ(lchown(env.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(env.c_str(), c.mode), 0);
    ASSERT_EQ(::mkdir((dir / ".archive").c_str(), 0755), 0);
    ASSERT_EQ(lchown((dir / ".archive").c_str(), kServerUid, kServerUid), 0);
    ASSERT_EQ(::chmod((dir / ".archive").c_str(), c.archiveMode), 0);
    // The files the copy steps would add to a closed directory are there.
    for (const char* name : {"p2", "pt2"}) {
      if (!fs::exists(dir / name)) writeFile(dir / name, "server\n");
      ASSERT_EQ(lchown((dir / name).c_str(), kServerUid, kServerUid), 0);
    }
    ASSERT_EQ(lchown(dir.c_str(), c.dirOwner, c.dirOwner), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    struct stat before;
    ASSERT_EQ(::stat(env.c_str(), &before), 0);

    RunResult r = RunIt({"-e", "-c", "A=new", "-h", home.string(), img.string()}, libs, {},
                        program);
    ASSERT_EQ(r.status, 0) << r.out << r.err << readFile(Trace());
    EXPECT_EQ(readFile(env), "A=new\nVZQ_RUN=core ; base\nKEEP = me\n");
    EXPECT_EQ(ModeOf(env), c.expected);
    struct stat after;
    ASSERT_EQ(::stat(env.c_str(), &after), 0);
    // A file the installer may write keeps its owner and group; one it may
    // not write becomes its own, as a copy makes it anew, but keeps a group
    // the account is in.
    const bool mayWrite = c.owner == kServerUid ? (c.mode & 0200) != 0 : (c.mode & 0002) != 0;
    EXPECT_EQ(after.st_uid, mayWrite ? c.owner : kServerUid);
    EXPECT_EQ(after.st_gid, mayWrite || c.inOwnersGroup ? c.owner : kServerUid);
    if (c.dirOwner != kServerUid) {
      EXPECT_EQ(after.st_ino, before.st_ino);  // written in place
    }
    std::vector<std::string> backups;
    for (const auto& e : fs::directory_iterator(dir / ".archive"))
      backups.push_back(readFile(e.path()));
    EXPECT_EQ(backups, std::vector<std::string>{old});
    // Nothing is left beside ZVJENV.
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "ZVJENV" || name.rfind("ZVJENV", 0) != 0) << name;
    }
  }
  ASSERT_EQ(lchown((home / "tables/SRV").c_str(), kServerUid, kServerUid), 0);
}

}  // namespace
