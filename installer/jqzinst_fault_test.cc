// Fault runs of the real jqzinst: a step that fails halfway ends the run with
// a nonzero status, runs no later step, and loses no data: ZVJENV is either
// untouched or its old text lies in .archive beside it.
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "jqzinst_test_util.h"
#include "test_files.h"
#include "test_process.h"
#include "test_text.h"
#include "install_result.h"

namespace {

using namespace vqxtest;

namespace fs = std::filesystem;

class JqzinstFaultTest : public JqzinstTest {
 public:
  std::vector<std::string> env;  // environment words of the next run
};

// For a run that stopped at row 14 (the ZVJENV update) or before: row 8 has
// put the BINARCH ZEVLIB file unchanged under tables/SRV, rows 15 and 16
// would strip it into both ZEVLIB folders, row 17 would seed.
void ExpectNoStepAfterTheUpdate(JqzinstFaultTest& t) {
  EXPECT_EQ(readFile(t.home / "tables/SRV/ZEVLIB/z.zev"), "binarch z\r\n");
  EXPECT_EQ(readFile(t.home / "tables/mirdaksu/ZEVLIB/z.zev"), "image level z\n");
  EXPECT_FALSE(fs::exists(t.Rec()));
}

void ExpectZvjenvUntouched(JqzinstFaultTest& t, const std::string& old) {
  EXPECT_EQ(readFile(t.Env()), old);
  EXPECT_FALSE(fs::exists(t.Archive()));
}

// A setup that puts a directory, holding the file keep, where the server's
// file rel (under the installation directory) stands.
std::function<void(JqzinstFaultTest&)> DirectoryAt(const std::string& rel) {
  return [rel](JqzinstFaultTest& t) {
    fs::remove(t.home / rel);
    writeFile(t.home / rel / "keep", "keep\n");
  };
}

TEST_F(JqzinstFaultTest, FailedStepStopsTheRunAndLosesNoData) {
  struct Case {
    const char* name;
    std::function<void(JqzinstFaultTest&)> setup;
    int status;          // as the shell reports it
    const char* traced;  // the failure as the trace shows it
    std::function<void(JqzinstFaultTest&, const std::string& oldEnv)> check;
  };
  const std::vector<Case> cases = {
      {"tree copy blocked by a plain file where a directory belongs",
       [](JqzinstFaultTest& t) { writeFile(t.home / "arch/ms/lib/sub", "mine\n"); },
       251, "...rc = <-5>",
       [](JqzinstFaultTest& t, const std::string& old) {
         EXPECT_EQ(readFile(t.home / "arch/ms/lib/sub"), "mine\n");
         // Rows 11 to 13 do not run.
         EXPECT_FALSE(fs::exists(t.home / "arch/ms/bin/prog"));
         EXPECT_EQ(readFile(t.home / "tables/SRV/t"), "old t\n");
         ExpectZvjenvUntouched(t, old);
         ExpectNoStepAfterTheUpdate(t);
       }},
      {"replacing tree copy onto a directory that stands where a file belongs",
       DirectoryAt("tables/SRV/f"),
       251, "...rc = <-5>",
       [](JqzinstFaultTest& t, const std::string& old) {
         // The file is not put inside the directory instead.
         EXPECT_FALSE(fs::exists(t.home / "tables/SRV/f/f"));
         EXPECT_EQ(readFile(t.home / "tables/SRV/f/keep"), "keep\n");
         EXPECT_FALSE(fs::exists(t.home / "tables/SRV/p2"));  // row 9
         ExpectZvjenvUntouched(t, old);
         EXPECT_EQ(readFile(t.home / "tables/mirdaksu/ZEVLIB/z.zev"),
                   "image level z\n");
         EXPECT_FALSE(fs::exists(t.Rec()));
       }},
      {"stripping tree copy onto a directory that stands where a file belongs",
       DirectoryAt("tables/SRV/t"),
       251, "...rc = <-5>",
       [](JqzinstFaultTest& t, const std::string& old) {
         EXPECT_EQ(readFile(t.home / "tables/SRV/t/keep"), "keep\n");
         EXPECT_FALSE(fs::exists(t.home / "tables/SRV/pt2"));  // row 13
         ExpectZvjenvUntouched(t, old);
         ExpectNoStepAfterTheUpdate(t);
       }},
      {"temporary ZVJENV that cannot be written in full",
       [](JqzinstFaultTest& t) {
         // A file-size limit for the run stands in for a full disk; only
         // ZVJENV is larger than the limit.
         std::string big;
         for (int i = 0; big.size() < 600000; ++i)
           big += "K" + std::to_string(i) + "=some value\n";
         writeFile(t.Env(), big);
         t.shellPrefix = "trap '' XFSZ; ulimit -f 256; ";
       },
       248, "Error: Can't write <",
       [](JqzinstFaultTest& t, const std::string& old) {
         ExpectZvjenvUntouched(t, old);
         ExpectNoStepAfterTheUpdate(t);
       }},
      {"seeding tool that fails at the second of three files",
       [](JqzinstFaultTest& t) {
         writeFile(t.img / "QORB/SQLLIB/c.sql", "select 3;\n");
         t.env = {"SEED_FAIL_AT=2"};
       },
       250, "Error: Seeding <",
       [](JqzinstFaultTest& t, const std::string& old) {
         const std::string rec = readFile(t.Rec());
         EXPECT_EQ(countOf(rec, "--- "), 2) << rec;
         int logs = 0;
         for (const char* name : {"a.sql", "B.SQL", "c.sql"})
           logs += fs::exists(t.home / "logs" / (std::string(name) + ".log"));
         EXPECT_EQ(logs, 2);
         // The response file is gone after the failed run too.
         for (size_t at = rec.find("stdin="); at != std::string::npos;
              at = rec.find("stdin=", at + 1)) {
           std::string rsp = rec.substr(at + 6, rec.find('\n', at) - at - 6);
           EXPECT_FALSE(fs::exists(rsp)) << rsp;
         }
         // The earlier steps stay done, ZVJENV with its backup.
         EXPECT_EQ(readFile(t.home / "tables/SRV/ZEVLIB/z.zev"), "binarch z\n");
         EXPECT_NE(readFile(t.Env()).find("A=changed\n"), std::string::npos);
         EXPECT_EQ(t.Backups(), std::vector<std::string>{old});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    fs::remove_all(img);
    for (const char* f : {"seed.rec", "trace.log"})
      fs::remove(root / f);
    env.clear();
    shellPrefix.clear();
    MakeServer(home);
    MakeImage(img);
    c.setup(*this);
    const std::string oldEnv = readFile(Env());

    RunResult r = RunIt({"-c", "A=changed", "-m", "mod2", "-h", home.string(),
                         img.string()},
                        env);
    const std::string trace = readFile(Trace());
    EXPECT_EQ(r.status, c.status) << r.err << trace;
    EXPECT_NE(trace.find(c.traced), std::string::npos) << trace;
    EXPECT_EQ(Log(), "Calling go\nExiting with rc <" +
                         std::to_string(c.status - 256) + ">\n");
    // Whatever failed, the old text of ZVJENV can be had back.
    std::vector<std::string> backups = Backups();
    EXPECT_TRUE(readFile(Env()) == oldEnv ||
                std::find(backups.begin(), backups.end(), oldEnv) !=
                    backups.end());
    // The temporary ZVJENV is deleted in every case.
    const std::string writing = "writing to <";
    for (size_t at = trace.find(writing); at != std::string::npos;
         at = trace.find(writing, at + 1)) {
      size_t from = at + writing.size();
      std::string tmp = trace.substr(from, trace.find('>', from) - from);
      EXPECT_FALSE(fs::exists(tmp)) << tmp;
    }
    c.check(*this, oldEnv);
  }
}

// The installation directory on a small file system of its own, filled up
// to a given room. With room for the backup but not for the new text,
// ZVJENV keeps its whole old text and nothing is left beside it; with a
// second hard link it is written in place, the write stops halfway, and the
// backup's text is put back through both names. Without room for the
// backup, the cut backup is removed and ZVJENV is untouched.
TEST_F(JqzinstFaultTest, FullFileSystemKeepsTheWholeOldZvjenv) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  struct Case {
    const char* name;
    bool hardLinked;
    unsigned long long room;  // bytes left free before the run
    std::string value;        // the new value of KEEP_0000
    int result;
    const char* traced;
  };
  const Case cases[] = {
      {"new text replaced by a rename", false, 40960, std::string(100000, 'x'),
       RESULT_COPY_FAILED, "Error: Can't copy <"},
      {"new text written in place", true, 40960, std::string(100000, 'x'),
       RESULT_COPY_FAILED, "Error: Restored <"},
      {"backup", false, 4096, "x", RESULT_BACKUP_FAILED,
       "Error: Can't backup ZVJENV"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    fs::create_directories(home);
    if (mount("tmpfs", home.c_str(), "tmpfs", 0, "size=512k") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here";
    Unmount unmount{home};
    MakeServer(home);
    std::string old;
    for (int i = 0; i < 400; ++i) {
      char line[32];
      std::snprintf(line, sizeof line, "KEEP_%04d=value %04d\n", i, i);
      old += line;
    }
    writeFile(Env(), old);
    const fs::path peer = home / "second name";
    if (c.hardLinked) fs::create_hard_link(Env(), peer);
    // A first run puts the files of the copy steps in place, so that the
    // second needs room only for the backup and the new ZVJENV.
    ASSERT_EQ(RunIt({"-e", "-h", home.string(), img.string()}).status, 0);
    struct statvfs vfs;
    ASSERT_EQ(statvfs(home.c_str(), &vfs), 0);
    const unsigned long long room =
        static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    ASSERT_GT(room, c.room);
    writeFile(home / "filler", std::string(room - c.room, 'f'));

    RunResult r = RunIt({"-e", "-c", "KEEP_0000=" + c.value, "-h", home.string(),
                         img.string()});
    const std::string trace = readFile(Trace());
    EXPECT_EQ(r.status, 256 + c.result) << r.err << trace;
    EXPECT_NE(trace.find(c.traced), std::string::npos) << trace;
    EXPECT_EQ(readFile(Env()), old);
    if (c.hardLinked) {
      EXPECT_EQ(readFile(peer), old);
    }
    EXPECT_EQ(Backups(), c.result == RESULT_BACKUP_FAILED
                             ? std::vector<std::string>{}
                             : std::vector<std::string>{old});
    for (const auto& e : fs::directory_iterator(home / "tables/SRV")) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "ZVJENV" || name.rfind("ZVJENV", 0) != 0) << name;
    }
  }
}

// A cp that, at the copy numbered $KILL_AT of the run (counted in
// $CP_COUNT), writes half of its source to the destination and then kills
// the installer that started it, and itself, as a crash or a power loss
// would; every other copy goes to the next cp on PATH.
const char* const kKillingCp =
    "#!/bin/sh\n"
    "n=$(( $(cat \"$CP_COUNT\" 2>/dev/null || echo 0) + 1 ))\n"
    "echo $n > \"$CP_COUNT\"\n"
    "if [ \"$n\" = \"$KILL_AT\" ]; then\n"
    "  for arg; do src=$dst; dst=$arg; done\n"
    "  head -c $(( $(wc -c < \"$src\") / 2 )) \"$src\" > \"$dst\"\n"
    "  p=$PPID\n"
    "  while [ \"$p\" -gt 1 ] && [ \"$(cat /proc/$p/comm)\" != jqzinst ]; do\n"
    "    p=$(cut -d' ' -f4 /proc/$p/stat)\n"
    "  done\n"
    "  kill -9 \"$p\" $PPID $$\n"
    "fi\n"
    "PATH=${PATH#*:}\n"
    "export PATH\n"
    "exec cp \"$@\"\n";

// The installer and its cp killed in the middle of each copy of the copy
// steps, before and after the ZVJENV update, one copy after the other:
// ZVJENV holds its whole old or its whole new text every time, once it
// holds the new one, .archive holds the old, and every file there named as
// a backup is a whole one. The update itself copies through no cp; the kill
// at each of its moments is KilledAtAnyMomentOfTheUpdateLeavesTheWholeOldOrNewText.
TEST_F(JqzinstFaultTest, KilledDuringAnyCopyStepLeavesTheWholeOldOrNewZvjenv) {
  writeFile(root / "killing/cp", kKillingCp);
  fs::permissions(root / "killing/cp", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  const std::string changed = "A=changed\nVZQ_RUN=core ; base;mod2\nKEEP = me\n";
  bool finished = false;
  for (int at = 1; !finished; ++at) {
    SCOPED_TRACE("killed in copy " + std::to_string(at));
    ASSERT_LT(at, 200) << "the run never ends";
    fs::remove_all(home);
    fs::remove(root / "cp_count");
    MakeServer(home);
    const std::string old = readFile(Env());
    RunResult r = RunIt({"-o", (home / "logs/").string(), "-e", "-c", "A=changed", "-m",
                         "mod2", "-h", home.string(), img.string()},
                        {"PATH=" + (root / "killing").string() + ":" + tools.string() + ":" +
                             (path != nullptr ? path : "/usr/bin:/bin"),
                         "CP_COUNT=" + (root / "cp_count").string(),
                         "KILL_AT=" + std::to_string(at)});
    finished = r.status == 0;
    if (!finished) {
      EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
    }
    const std::string now = readFile(Env());
    EXPECT_TRUE(now == old || now == changed) << now;
    if (now == changed) {
      EXPECT_EQ(Backups(), std::vector<std::string>{old});
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Archive(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("ZVJENV_", 0) == 0) {
        EXPECT_EQ(readFile(e.path()), old) << name;
      }
    }
    if (HasFailure()) break;
  }
  EXPECT_EQ(readFile(Env()), changed);
}

}  // namespace
