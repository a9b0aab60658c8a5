// The ZVJENV update: the text rules as a table, then the step on real files
// with its backup, its private temporary file and its failures.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install_result.h"
#include "installer.h"
#include "test_files.h"
#include "test_trace.h"
#include "zvjenv_text.h"

namespace {

using namespace vqxtest;

struct TextCase {
  const char* name;
  std::string text;
  std::vector<ZvjenvSetting> settings;
  std::string modules;
  std::string expected;
  bool modified;
};

TEST(ZvjenvText, UpdateRules) {
  const std::string longLine = "REM " + std::string(1100, 'x') + " A=evil\n";
  const std::vector<TextCase> cases = {
      {"replaced", "a = 1\nB=2\n", {{"A", "2"}}, "", "A=2\nB=2\n", true},
      {"identical", "A=1\nB=2\n", {{"A", "1"}}, "", "A=1\nB=2\n", false},
      {"identical kept as read", "a = 1\n", {{"A", "1"}}, "", "a = 1\n", false},
      {"appended", "X=1\n", {{"B", "5"}}, "", "X=1\nB=5\n", true},
      {"appended after last line without line end", "X=1", {{"B", "5"}}, "",
       "X=1\nB=5\n", true},
      {"empty file", "", {{"B", "5"}}, "", "\nB=5\n", true},
      {"identical without line end", "A=xyz", {{"A", "xyz"}}, "", "A=xyz",
       false},
      {"replaced without line end", "A=xyz", {{"A", "xy"}}, "", "A=xy\n",
       true},
      {"carriage return is part of the old value", "A=1\r\n", {{"A", "1"}},
       "", "A=1\n", true},
      {"blank before line end is part of the old value", "A=1 \n",
       {{"A", "1"}}, "", "A=1\n", true},
      {"lines without a key", "hello\n=x\n   =y\n\nA=0\n", {{"A", "1"}}, "",
       "hello\n=x\n   =y\n\nA=1\n", true},
      {"hash key is its own key", "#A=1\n", {{"A", "2"}}, "", "#A=1\nA=2\n",
       true},
      {"only the first line of a key", "A=1\nA=3\n", {{"A", "2"}}, "",
       "A=2\nA=3\n", true},
      {"value holding =", "A=b=c\n", {{"A", "b=c"}}, "", "A=b=c\n", false},
      {"empty value", "X=1\n", {{"A", ""}}, "", "X=1\nA=\n", true},
      {"several added in the order given", "X=1\n", {{"B", "2"}, {"C", "3"}},
       "", "X=1\nB=2\nC=3\n", true},
      {"long line is one line", longLine + "Z=1\n", {{"A", "1"}}, "",
       longLine + "Z=1\nA=1\n", true},
      {"module appended", "VZQ_RUN=a;b\n", {}, "c", "VZQ_RUN=a;b;c\n", true},
      {"modules into empty list", "VZQ_RUN=\n", {}, "a;b", "VZQ_RUN=a;b\n",
       true},
      {"blanks and lower-case key kept in old value", "vzq_run = a ; b\n", {},
       "b;c", "VZQ_RUN= a ; b;c\n", true},
      {"old separators kept", "VZQ_RUN=a;\n", {}, "b", "VZQ_RUN=a;;b\n",
       true},
      {"modules already present", "VZQ_RUN=a;b\n", {}, "b;a",
       "VZQ_RUN=a;b\n", false},
      {"module case matters", "VZQ_RUN=a;b\n", {}, "B", "VZQ_RUN=a;b;B\n",
       true},
      {"each present entry cancels one", "VZQ_RUN=a\n", {}, "a;a",
       "VZQ_RUN=a;a\n", true},
      {"blank module piece is an empty entry", "VZQ_RUN=x\n", {}, "a; ;b",
       "VZQ_RUN=x;a;;b\n", true},
      {"several VZQ_RUN lines", "VZQ_RUN=a\nX=1\nVZQ_RUN = b\r\n", {}, "a;c",
       "VZQ_RUN=a;c\nX=1\nVZQ_RUN= b;a;c\n", true},
      {"no VZQ_RUN line", "X=1\n", {}, "a", "X=1\n", false},
      {"VZQ_RUN untouched without modules", "VZQ_RUN=a\n", {{"B", "1"}}, "",
       "VZQ_RUN=a\nB=1\n", true},
      {"edited last VZQ_RUN line then added settings", "VZQ_RUN=a",
       {{"B", "1"}}, "c", "VZQ_RUN=a;c\nB=1\n", true},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    ZvjenvUpdate up = zvjenv_update_text(c.text, c.settings, c.modules, {});
    EXPECT_EQ(c.expected, up.text);
    EXPECT_EQ(c.modified, up.modified);
  }
}

TEST(ZvjenvText, FoundKeysAndMessages) {
  std::vector<std::string> notes;
  ZvjenvUpdate up = zvjenv_update_text(
      "a=1\nb = 2\nVZQ_RUN=m\n", {{"A", "1"}, {"B", "3"}, {"C", "4"}}, "m",
      [&notes](const std::string& m) { notes.push_back(m); });
  EXPECT_EQ((std::vector<std::string>{"A", "B"}), up.found);
  EXPECT_EQ((std::vector<std::string>{
                "Identical <A> <1> found.  No update.",
                "Replacing <B> <2> with <3>",
                "old VZQ_RUN <VZQ_RUN=m>",
                "<m> is already part of VZQ_RUN",
                "VZQ_RUN unchanged",
                "Added <C> <4>",
            }),
            notes);
}

TEST(ZvjenvText, BackupStamp) {
  EXPECT_EQ(3881520000u, zvjenv_backup_stamp(1704067200));  // 2024-01-01
  EXPECT_EQ(2177452800u, zvjenv_backup_stamp(0));
  // 2037-02-06 06:28:16 UTC is 2^32 seconds after 1901.
  EXPECT_EQ(4294967295u, zvjenv_backup_stamp(2117514495));
  EXPECT_EQ(0u, zvjenv_backup_stamp(2117514496));
}

class ZvjenvStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    std::filesystem::create_directories(tmp / "home/tables/SRV");
    mkdir((tmp / "tmp").c_str(), 0755);
    inst.add_path_symbol("HOMEPATH", (tmp / "home/").c_str());
    inst.add_symbol("HVNNAME", "SRV");
    inst.tmp_path = tmp / "tmp/";
  }

  std::string envPath() const { return tmp / "home/tables/SRV/ZVJENV"; }
  std::string archive() const { return tmp / "home/tables/SRV/.archive"; }
  int update() { return inst.update_zvjenv("${HOMEPATH}/tables/${HVNNAME}"); }
  std::vector<std::string> tmpEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp / "tmp"))
      names.push_back(e.path().filename().string());
    return names;
  }

  TempDir tmp;
  ScopedTrace trace{tmp / "trace.log", "ERROR (UNIT:zj9 ALL)",
                    TraceSetting::kSettingsLayer};
  Installer610 inst;
};

TEST_F(ZvjenvStepTest, ChangedFileIsBackedUpThenReplaced) {
  writeFile(envPath(), "a = 1\nVZQ_RUN=x\n");
  ASSERT_EQ(0, inst.addVar("A=2"));
  ASSERT_EQ(0, inst.addVar("N=new"));
  inst.module_name = "y";
  uint32_t before = zvjenv_backup_stamp(std::time(nullptr));
  EXPECT_EQ(0, update());
  uint32_t after = zvjenv_backup_stamp(std::time(nullptr));

  EXPECT_EQ("A=2\nVZQ_RUN=x;y\nN=new\n", readFile(envPath()));
  std::vector<std::string> backups;
  for (const auto& e : std::filesystem::directory_iterator(archive()))
    backups.push_back(e.path().filename().string());
  ASSERT_EQ(1u, backups.size());
  ASSERT_EQ(0u, backups[0].rfind("ZVJENV_", 0));
  unsigned long stamp = std::stoul(backups[0].substr(7));
  EXPECT_LE(before, stamp);
  EXPECT_GE(after, stamp);
  EXPECT_EQ("a = 1\nVZQ_RUN=x\n", readFile(archive() + "/" + backups[0]));
  EXPECT_TRUE(tmpEntries().empty());
  // The key met in the file has left vars; the added one stays.
  EXPECT_EQ(nullptr, inst.vars.find("A"));
  ASSERT_NE(nullptr, inst.vars.find("N"));
  EXPECT_TRUE(trace.has("Replacing <A> <1> with <2>"));
  EXPECT_TRUE(trace.has("new VZQ_RUN <VZQ_RUN=x;y>"));
  EXPECT_TRUE(trace.has("writing to <" + tmp.path() + "/tmp/ZVJENV.new"));
}

TEST_F(ZvjenvStepTest, UnchangedFileKeepsBytesAndTime) {
  writeFile(envPath(), "A=1\nVZQ_RUN=a;b\n");
  struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(0, utimes(envPath().c_str(), old));
  ASSERT_EQ(0, inst.addVar("a=1"));
  inst.module_name = "b";

  EXPECT_EQ(0, update());
  EXPECT_EQ("A=1\nVZQ_RUN=a;b\n", readFile(envPath()));
  struct stat st;
  ASSERT_EQ(0, stat(envPath().c_str(), &st));
  EXPECT_EQ(1000000000, st.st_mtime);
  EXPECT_FALSE(pathExists(archive()));
  EXPECT_TRUE(tmpEntries().empty());
  EXPECT_TRUE(trace.has("ZVJENV is unmodified"));
}

TEST_F(ZvjenvStepTest, NothingToDoDoesNotOpenTheFile) {
  EXPECT_EQ(0, update());  // no ZVJENV at all
  EXPECT_TRUE(tmpEntries().empty());
  EXPECT_EQ(RESULT_BAD_ARGUMENT, inst.update_zvjenv("${HOMEPATH}/${NOPE}"));
  EXPECT_TRUE(trace.has("Error: Bad dst path <${HOMEPATH}/${NOPE}>"));
  EXPECT_EQ(RESULT_BAD_ARGUMENT, inst.update_zvjenv(""));
}

TEST_F(ZvjenvStepTest, UnreadableFileGivesCannotRead) {
  ASSERT_EQ(0, inst.addVar("A=1"));
  EXPECT_EQ(RESULT_CANNOT_READ, update());
  EXPECT_TRUE(trace.has("Error: Can't open <" + envPath() + ">"));

  // A directory in its place opens but cannot be read: no end of file.
  mkdir(envPath().c_str(), 0755);
  EXPECT_EQ(RESULT_CANNOT_READ, update());
  EXPECT_TRUE(trace.has("Error: Can't read <" + envPath() + ">"));
  EXPECT_TRUE(tmpEntries().empty());
  EXPECT_NE(nullptr, inst.vars.find("A"));
}

TEST_F(ZvjenvStepTest, TemporaryFileThatCannotBeCreated) {
  writeFile(envPath(), "A=1\n");
  ASSERT_EQ(0, inst.addVar("A=2"));
  inst.tmp_path = tmp / "no-such-dir/";
  EXPECT_EQ(RESULT_CANNOT_CREATE, update());
  EXPECT_EQ("A=1\n", readFile(envPath()));
  EXPECT_FALSE(pathExists(archive()));
  EXPECT_NE(nullptr, inst.vars.find("A"));
}

TEST_F(ZvjenvStepTest, PlantedLinkAtTheOldFixedNameIsLeftAlone) {
  writeFile(envPath(), "A=1\n");
  writeFile(tmp / "victim", "precious\n");
  ASSERT_EQ(0, symlink((tmp / "victim").c_str(), (tmp / "tmp/ZVJENV.new").c_str()));
  ASSERT_EQ(0, inst.addVar("A=2"));

  EXPECT_EQ(0, update());
  EXPECT_EQ("A=2\n", readFile(envPath()));
  EXPECT_EQ("precious\n", readFile(tmp / "victim"));
  EXPECT_EQ(std::vector<std::string>{"ZVJENV.new"}, tmpEntries());
}

// A temporary file that cannot take the whole text (a file-size limit stands
// in for a full disk) must not replace ZVJENV.
TEST_F(ZvjenvStepTest, FailedWriteLeavesZvjenvUntouched) {
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "K" + std::to_string(i) + "=value\n";
  writeFile(envPath(), text);
  ASSERT_EQ(0, inst.addVar("K0=changed"));

  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  struct rlimit small = saved;
  small.rlim_cur = 16384;
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  int rc = update();
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(RESULT_CANNOT_CREATE, rc);
  EXPECT_EQ(text, readFile(envPath()));
  EXPECT_FALSE(pathExists(archive()));
  EXPECT_TRUE(tmpEntries().empty());
  EXPECT_TRUE(trace.has("Error: Can't write <" + tmp.path() + "/tmp/ZVJENV.new"));
}

TEST_F(ZvjenvStepTest, FailedBackupLeavesZvjenvUntouched) {
  writeFile(envPath(), "A=1\n");
  writeFile(archive(), "not a directory\n");
  ASSERT_EQ(0, inst.addVar("A=2"));
  EXPECT_EQ(RESULT_BACKUP_FAILED, update());
  EXPECT_EQ("A=1\n", readFile(envPath()));
  EXPECT_TRUE(trace.has("Error: <" + archive() + "> is not a directory"));
  EXPECT_TRUE(trace.has("Error: Can't backup ZVJENV"));
  EXPECT_TRUE(tmpEntries().empty());
}

TEST_F(ZvjenvStepTest, BackupFolderAndNames) {
  std::string dir = tmp / "home/tables/SRV";
  writeFile(dir + "/F", "f\n");
  for (const std::string& base : {dir, dir + "/"}) {
    SCOPED_TRACE(base);
    writeFile(tmp / "trace.log", "");
    EXPECT_EQ(0, inst.make_backup(dir.c_str(), "F", base.c_str()));
    EXPECT_TRUE(trace.has("is backed up as <" + dir + "/.archive/F_"));
  }
  // The second backup reused the folder; within one second both share a name.
  int count = 0;
  for (const auto& e : std::filesystem::directory_iterator(archive())) {
    EXPECT_EQ("f\n", readFile(e.path().string()));
    ++count;
  }
  EXPECT_LE(1, count);
  EXPECT_GE(2, count);

  EXPECT_EQ(RESULT_BACKUP_FAILED,
            inst.make_backup(dir.c_str(), "missing", dir.c_str()));
  EXPECT_TRUE(trace.has("Error: Can't back up <" + dir + "/missing> to <"));
  EXPECT_EQ(RESULT_BACKUP_FAILED,
            inst.make_backup(dir.c_str(), "F", (tmp / "no/such").c_str()));
  EXPECT_TRUE(trace.has("Error: Unable to create backup directory <" +
                        tmp.path() + "/no/such/.archive>"));
}

TEST_F(ZvjenvStepTest, AddVarRules) {
  struct Case {
    const char* text;
    int rc;
    const char* key;  // stored key, or null
    const char* value;
  } cases[] = {
      {"a=1", 0, "A", "1"},
      {" a b = v w ", 0, "A B", "v w"},
      {"e=", 0, "E", ""},
      {"A=2", RESULT_BAD_ARGUMENT, "A", "1"},  // duplicate: the first stays
      {"vzq_run=x", RESULT_BAD_ARGUMENT, nullptr, nullptr},
      {"x", RESULT_BAD_ARGUMENT, nullptr, nullptr},
      {"=x", RESULT_BAD_ARGUMENT, nullptr, nullptr},
      {"   =x", RESULT_BAD_ARGUMENT, nullptr, nullptr},
      {nullptr, RESULT_BAD_ARGUMENT, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(c.rc, inst.addVar(c.text));
    if (c.key != nullptr) {
      const std::string* v = inst.vars.find(c.key);
      ASSERT_NE(nullptr, v);
      EXPECT_EQ(c.value, *v);
    }
  }
  EXPECT_EQ(3u, inst.vars.entries());
  EXPECT_TRUE(trace.has("Error: Use -m to modify VZQ_RUN"));
  EXPECT_TRUE(trace.has("Error: Duplicate key <A> specified in options"));
  EXPECT_TRUE(trace.has("Will be adding <A B> <v w> to ZVJENV"));
}

TEST_F(ZvjenvStepTest, UpdateVzqRunUsesModuleName) {
  inst.module_name = "b;c";
  std::string out;
  EXPECT_EQ(1, inst.update_vzq_run("VZQ_RUN=a;b \r\n", out));
  EXPECT_EQ("VZQ_RUN=a;b;c\n", out);
  EXPECT_TRUE(trace.has("old VZQ_RUN <VZQ_RUN=a;b>"));
  EXPECT_TRUE(trace.has("<b> is already part of VZQ_RUN"));
  EXPECT_EQ(0, inst.update_vzq_run("VZQ_RUN\n", out));
  EXPECT_EQ("VZQ_RUN\n", out);
}

}  // namespace
