// Fault runs of the real jqzinst: a step that fails halfway ends the run with
// a nonzero status, runs no later step, and loses no data: ZVJENV is either
// untouched or its old text lies in .archive beside it.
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

namespace {

using namespace vqxtest;

namespace fs = std::filesystem;

// A cp that fails, after writing half of its source, for a destination that
// matches the shell pattern $CP_FAIL, and leaves the file $CP_FAILED behind
// to show it did; every other copy goes to the next cp on PATH.
const char* const kFaultyCp =
    "#!/bin/sh\n"
    "for arg; do src=$dst; dst=$arg; done\n"
    "case \"$dst\" in\n"
    "  $CP_FAIL)\n"
    "    head -c $(( $(wc -c < \"$src\") / 2 )) \"$src\" > \"$dst\"\n"
    "    : > \"$CP_FAILED\"\n"
    "    exit 1 ;;\n"
    "esac\n"
    "PATH=${PATH#*:}\n"
    "export PATH\n"
    "exec cp \"$@\"\n";

class JqzinstFaultTest : public JqzinstTest {
 public:
  void SetUp() override {
    JqzinstTest::SetUp();
    writeFile(root / "faulty/cp", kFaultyCp);
    fs::permissions(root / "faulty/cp", fs::perms::owner_all);
  }

  std::vector<std::string> env;  // environment words of the next run

  fs::path Env() const { return home / "tables/SRV/ZVJENV"; }
  fs::path Archive() const { return home / "tables/SRV/.archive"; }

  // The environment words that put the faulty cp first on PATH.
  std::vector<std::string> FaultyCp(const std::string& pattern) const {
    const char* path = std::getenv("PATH");
    return {"PATH=" + (root / "faulty").string() + ":" + tools.string() + ":" +
                (path != nullptr ? path : "/usr/bin:/bin"),
            "CP_FAIL=" + pattern, "CP_FAILED=" + (root / "cp_failed").string()};
  }

  // The texts of the backups in .archive.
  std::vector<std::string> Backups() const {
    std::vector<std::string> texts;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Archive(), ec))
      texts.push_back(readFile(e.path()));
    return texts;
  }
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
      {"backup copy that fails halfway",
       [](JqzinstFaultTest& t) { t.env = t.FaultyCp("*/.archive/*"); }, 247,
       "Error: Can't backup ZVJENV",
       [](JqzinstFaultTest& t, const std::string& old) {
         EXPECT_TRUE(fs::exists(t.root / "cp_failed"));
         EXPECT_EQ(readFile(t.Env()), old);
         ExpectNoStepAfterTheUpdate(t);
       }},
      {"copy of the new text over ZVJENV that fails halfway",
       [](JqzinstFaultTest& t) { t.env = t.FaultyCp("*/tables/SRV/ZVJENV"); },
       251, "Error: Can't copy <",
       [](JqzinstFaultTest& t, const std::string& old) {
         EXPECT_TRUE(fs::exists(t.root / "cp_failed"));
         EXPECT_NE(readFile(t.Env()), old);
         // The old text was backed up before ZVJENV was touched.
         EXPECT_EQ(t.Backups(), std::vector<std::string>{old});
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
    for (const char* f : {"seed.rec", "trace.log", "cp_failed"})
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

}  // namespace
