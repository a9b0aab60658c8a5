// The ZVJENV update: the text rules as a table, then the step on real files
// with its backup, its private temporary file and its failures.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install_result.h"
#include "installer.h"
#include "test_files.h"
#include "test_syscalls.h"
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
  // The second backup reused the folder and kept the first.
  int count = 0;
  for (const auto& e : std::filesystem::directory_iterator(archive())) {
    EXPECT_EQ("f\n", readFile(e.path().string()));
    ++count;
  }
  EXPECT_EQ(2, count);

  EXPECT_EQ(RESULT_BACKUP_FAILED,
            inst.make_backup(dir.c_str(), "missing", dir.c_str()));
  EXPECT_TRUE(trace.has("Error: Can't back up <" + dir + "/missing> to <"));
  EXPECT_EQ(2, std::distance(std::filesystem::directory_iterator(archive()),
                             std::filesystem::directory_iterator{}));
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


// Backups never land on a file in .archive: names of every second a run may
// take are there already, and four runs at once back up four texts.
TEST_F(ZvjenvStepTest, BackupsNeverReplaceAFileInTheArchive) {
  const uint32_t first = zvjenv_backup_stamp(std::time(nullptr));
  std::set<std::string> planted;
  for (uint32_t s = first; s < first + 600; ++s) {
    for (const std::string& name :
         {"ZVJENV_" + std::to_string(s), "ZVJENV_" + std::to_string(s) + "_1"}) {
      ASSERT_TRUE(writeFile(archive() + "/" + name, "earlier " + name + "\n"));
      planted.insert(name);
    }
  }
  const int kRuns = 4;
  std::vector<pid_t> children;
  for (int i = 0; i < kRuns; ++i) {
    std::string src = tmp / ("src" + std::to_string(i));
    ASSERT_TRUE(writeFile(src + "/ZVJENV", "text " + std::to_string(i) + "\n"));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string base = tmp / "home/tables/SRV";
      _exit(inst.make_backup(src.c_str(), "ZVJENV", base.c_str()) == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::set<std::string> texts;
  for (const std::string& name : namesIn(archive())) {
    std::string text = readFile(archive() + "/" + name);
    if (planted.count(name) != 0) {
      EXPECT_EQ("earlier " + name + "\n", text) << name;
      continue;
    }
    // ZVJENV_<seconds>_<n>, n from 2 on: the next free number.
    std::string::size_type sep = name.rfind('_');
    ASSERT_GT(sep, 7u) << name;
    EXPECT_EQ(1u, planted.count(name.substr(0, sep))) << name;
    EXPECT_LE(2, std::stoi(name.substr(sep + 1))) << name;
    texts.insert(text);
  }
  EXPECT_EQ((std::set<std::string>{"text 0\n", "text 1\n", "text 2\n",
                                   "text 3\n"}),
            texts);
}

// Makes the system calls numbered calls fail with error for this process
// and all it starts, as a file system that lacks them does. 0 or -1.
int RefuseCalls(const std::vector<int>& calls, int error) {
  std::vector<struct sock_filter> code = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
  };
  // Each match jumps to the refusal after the last test and the allow.
  for (std::size_t i = 0; i < calls.size(); ++i)
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(calls[i]),
                            static_cast<unsigned char>(calls.size() - i), 0));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)));
  struct sock_fprog prog = {static_cast<unsigned short>(code.size()), code.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog);
}

// Where link(2) is refused as a file system without hard links refuses it,
// the backup is still made, by an exclusive creation of its name, with the
// mode and name rules of every backup; any other refusal fails the backup
// and leaves nothing behind.
TEST_F(ZvjenvStepTest, BackupWithoutHardLinks) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the link filter is written for x86-64";
#endif
  const struct {
    const char* name;
    int error;
    bool made;
  } cases[] = {
      {"no hard links (EPERM)", EPERM, true},
      {"no hard links (EOPNOTSUPP)", EOPNOTSUPP, true},
      {"too many links (EMLINK)", EMLINK, false},
  };
  const std::string src = tmp / "src";
  ASSERT_TRUE(writeFile(src + "/ZVJENV", "the whole text\n"));
  ASSERT_EQ(0, chmod((src + "/ZVJENV").c_str(), 0440));
  mode_t mask = umask(0);
  umask(mask);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(archive());
    // Every first-choice name a run may take is there already.
    const uint32_t first = zvjenv_backup_stamp(std::time(nullptr));
    std::set<std::string> planted;
    for (uint32_t s = first; s < first + 600; ++s) {
      const std::string name = "ZVJENV_" + std::to_string(s);
      ASSERT_TRUE(writeFile(archive() + "/" + name, "earlier\n"));
      planted.insert(name);
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (RefuseCalls({SYS_link, SYS_linkat}, c.error) != 0) _exit(2);
      std::string made;
      int rc = inst.make_backup(src.c_str(), "ZVJENV", (tmp / "home/tables/SRV").c_str(), &made);
      writeFile(tmp / "made", made);
      _exit(rc == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(2, WEXITSTATUS(status)) << "cannot filter link(2) here";
    EXPECT_EQ(c.made ? 0 : 1, WEXITSTATUS(status));

    std::set<std::string> added;
    for (const std::string& name : namesIn(archive())) {
      if (planted.count(name) != 0) {
        EXPECT_EQ("earlier\n", readFile(archive() + "/" + name)) << name;
      } else {
        added.insert(name);
      }
    }
    if (!c.made) {
      EXPECT_TRUE(added.empty()) << *added.begin();
      continue;
    }
    ASSERT_EQ(1u, added.size());
    const std::string name = *added.begin();
    EXPECT_EQ(archive() + "/" + name, readFile(tmp / "made"));
    // ZVJENV_<seconds>_1: the next free name.
    EXPECT_EQ(1u, planted.count(name.substr(0, name.size() - 2))) << name;
    EXPECT_EQ("_1", name.substr(name.size() - 2)) << name;
    EXPECT_EQ("the whole text\n", readFile(archive() + "/" + name));
    struct stat st;
    ASSERT_EQ(0, stat((archive() + "/" + name).c_str(), &st));
    EXPECT_EQ((0440 & ~mask) | 0200, st.st_mode & 07777);
  }
}

// A file system that cannot flush files or directories (fsync gives EINVAL
// or ENOTSUP) has nothing more to offer: the update is made. A real fault
// of the flush (EIO, or EROFS from a file system turned read-only since the
// write) fails the backup, which leaves nothing, and ZVJENV is untouched.
TEST_F(ZvjenvStepTest, FlushFaultsFailAndFlushesAFileSystemCannotMakeDoNot) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the fsync filter is written for x86-64";
#endif
  const struct {
    const char* name;
    int error;
    int result;
  } cases[] = {
      {"EINVAL", EINVAL, 0},
      {"ENOTSUP", ENOTSUP, 0},
      {"EROFS", EROFS, RESULT_BACKUP_FAILED},
      {"EIO", EIO, RESULT_BACKUP_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(archive());
    ASSERT_TRUE(writeFile(envPath(), "A=1\n"));
    inst.vars.clear();
    ASSERT_EQ(0, inst.addVar("A=2"));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (RefuseCalls({SYS_fsync}, c.error) != 0) _exit(255);
      _exit(-update());
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(255, WEXITSTATUS(status)) << "cannot filter fsync(2) here";
    EXPECT_EQ(-c.result, WEXITSTATUS(status));
    std::set<std::string> backups = namesIn(archive());
    if (c.result == 0) {
      EXPECT_EQ("A=2\n", readFile(envPath()));
      ASSERT_EQ(1u, backups.size());
      EXPECT_EQ("A=1\n", readFile(archive() + "/" + *backups.begin()));
    } else {
      EXPECT_EQ("A=1\n", readFile(envPath()));
      EXPECT_TRUE(backups.empty()) << *backups.begin();
    }
  }
}

// A ZVJENV that is a link stays a link to the same file, which takes the new
// text; a ZVJENV with a second hard link is written in place, so both names
// keep reading the same file; owner, group and mode stay, with the owner's
// write bit added; nothing is left beside it.
TEST_F(ZvjenvStepTest, ReplacedZvjenvKeepsLinksOwnerAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files to another owner needs root";
  struct Case {
    const char* name;
    bool symlinked;
    bool hardLinked;
  };
  const Case cases[] = {
      {"plain file", false, false},
      {"symbolic link to a file elsewhere", true, false},
      {"file with a second hard link", false, true},
  };
  const std::string real = tmp / "real/env.conf";
  const std::string other = tmp / "other";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp / "real");
    std::filesystem::remove(other);
    std::filesystem::remove_all(archive());
    std::filesystem::remove(envPath());
    const std::string file = c.symlinked ? real : envPath();
    ASSERT_TRUE(writeFile(file, "A=1\n"));
    if (c.symlinked) {
      ASSERT_EQ(0, symlink(real.c_str(), envPath().c_str()));
    }
    if (c.hardLinked) {
      ASSERT_EQ(0, link(file.c_str(), other.c_str()));
    }
    ASSERT_EQ(0, chown(file.c_str(), 65534, 65534));
    ASSERT_EQ(0, chmod(file.c_str(), 0440));
    struct stat before;
    ASSERT_EQ(0, stat(file.c_str(), &before));
    inst.vars.clear();
    ASSERT_EQ(0, inst.addVar("A=2"));

    EXPECT_EQ(0, update());
    struct stat st;
    ASSERT_EQ(0, lstat(envPath().c_str(), &st));
    EXPECT_EQ(c.symlinked, S_ISLNK(st.st_mode));
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ("A=2\n", readFile(file));
    EXPECT_EQ(65534u, st.st_uid);
    EXPECT_EQ(65534u, st.st_gid);
    EXPECT_EQ(0640u, st.st_mode & 07777);
    if (c.hardLinked) {
      EXPECT_EQ(before.st_ino, st.st_ino);
      EXPECT_EQ("A=2\n", readFile(other));
    }
    std::set<std::string> expected = {"ZVJENV", ".archive"};
    EXPECT_EQ(expected, namesIn(tmp / "home/tables/SRV"));
    if (c.symlinked) {
      EXPECT_EQ(std::set<std::string>{"env.conf"}, namesIn(tmp / "real"));
    }
    EXPECT_TRUE(tmpEntries().empty());
  }
}

// The system calls that can change a file or a directory entry. Between two
// of them the files stand still, so a kill just before each of them, and a
// run left to its end, meet every state a run can leave behind.
bool ChangesFiles(unsigned long nr) {
  static const std::set<unsigned long> calls = {
      SYS_write, SYS_pwrite64, SYS_writev, SYS_pwritev, SYS_openat,
      SYS_renameat, SYS_unlinkat, SYS_truncate, SYS_ftruncate, SYS_fallocate,
      SYS_fchmod, SYS_fchmodat, SYS_fchown, SYS_fchownat, SYS_linkat,
      SYS_symlinkat, SYS_mkdirat, SYS_sendfile, SYS_splice, SYS_ioctl,
#ifdef SYS_renameat2
      SYS_renameat2,
#endif
#ifdef SYS_copy_file_range
      SYS_copy_file_range,
#endif
#ifdef SYS_pwritev2
      SYS_pwritev2,
#endif
#ifdef SYS_openat2
      SYS_openat2,
#endif
#ifdef SYS_open
      SYS_open, SYS_creat, SYS_rename, SYS_unlink, SYS_chmod, SYS_chown,
      SYS_lchown, SYS_link, SYS_symlink, SYS_mkdir, SYS_rmdir,
#endif
  };
  return calls.count(nr) != 0;
}

// Runs body in a child process traced with all its descendants (the
// commands it starts included) and kills the whole tree just before the
// killAt-th call, counted across the tree, that can change a file.
// kFinished when the child ended first; its exit status then goes to
// *status.
TraceEnd RunKilledAt(long killAt, const std::function<int()>& body, int* status) {
  long calls = 0;
  return TraceTree(
      body,
      [&calls, killAt](const SyscallEntry& call) {
        return ChangesFiles(call.nr) && ++calls == killAt ? SyscallVerdict::Kill()
                                                            : SyscallVerdict::GoOn();
      },
      status);
}

// ZVJENV holds its whole old or its whole new text whenever the update is
// killed, the commands it started with it; once it holds the new text, .archive
// holds the old, and every file there named as a backup is a whole one.
TEST_F(ZvjenvStepTest, KilledAtAnyMomentOfTheUpdateLeavesTheWholeOldOrNewText) {
  std::string old, changed;
  for (int i = 0; i < 300; ++i) {
    std::string line = "KEY_" + std::to_string(i) + "=value " + std::to_string(i) + "\n";
    old += line;
    changed += i == 0 ? "KEY_0=changed\n" : line;
  }
  const std::string dir = tmp / "home/tables/SRV";
  int status = -1;
  long at = 1;
  for (;; ++at) {
    SCOPED_TRACE("killed before file-changing call " + std::to_string(at));
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(tmp / "tmp");
    std::filesystem::create_directories(tmp / "tmp");
    ASSERT_TRUE(writeFile(envPath(), old));
    inst.vars.clear();
    ASSERT_EQ(0, inst.addVar("KEY_0=changed"));

    TraceEnd ending = RunKilledAt(at, [this] { return update() & 0xff; }, &status);
    if (ending == TraceEnd::kUntraceable) {
      GTEST_SKIP() << "this system lets no process trace its child";
    }
    const std::string now = readFile(envPath());
    EXPECT_TRUE(now == old || now == changed) << now.size() << " bytes:\n" << now.substr(0, 200);
    if (now == changed) {
      std::vector<std::string> backups;
      for (const std::string& name : namesIn(archive()))
        backups.push_back(readFile(archive() + "/" + name));
      EXPECT_NE(backups.end(), std::find(backups.begin(), backups.end(), old));
    }
    for (const std::string& name : namesIn(archive())) {
      if (name.rfind("ZVJENV_", 0) == 0) {
        EXPECT_EQ(old, readFile(archive() + "/" + name)) << name;
      }
    }
    if (HasFailure() || ending == TraceEnd::kFinished) break;
    ASSERT_LT(at, 100000) << "the run never ends";
  }
  EXPECT_EQ(0, status);
  EXPECT_EQ(changed, readFile(envPath()));
  // A run left to its end leaves nothing beside ZVJENV.
  EXPECT_EQ((std::set<std::string>{"ZVJENV", ".archive"}), namesIn(dir));
  EXPECT_TRUE(tmpEntries().empty());
  std::cout << "killed at " << at - 1 << " moments\n";
}


}  // namespace
