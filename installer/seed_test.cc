// The seeding step with the stand-in seeding tool placed first on PATH: a
// script that records its standard input, settings and arguments and fails
// on request.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install_result.h"
#include "installer.h"
#include "seed_tool_test_util.h"
#include "test_files.h"
#include "test_trace.h"

namespace {

using namespace vqxtest;

// Fixture for Installer610::seed. Each test gets a fresh temporary tree: bin holds the recording
// tool, tmp takes response files, logs takes tool output, image/SQLLIB holds sources and dst is
// the target. The installer's connection fields give the tool's expected input.
class SeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every directory, the PATH entry and the record path below are built on this path.
    ASSERT_FALSE(tmp.path().empty());
    for (const char* d : {"bin", "tmp", "logs", "image/SQLLIB", "dst"})
      std::filesystem::create_directories(tmp / d);
    ASSERT_TRUE(writeSeedTool(tmp / "bin"));
    setenv("SEED_REC", (tmp / "seed.rec").c_str(), 1);
    // Cleared so that a value left in the calling environment cannot make the tool fail.
    unsetenv("SEED_FAIL");
    unsetenv("SEED_FAIL_AT");
    const char* path = getenv("PATH");
    oldPath = path ? path : "";
    // The tool's directory goes ahead of the old PATH, so a lookup of vzqtsns finds the recording
    // tool first.
    setenv("PATH", (tmp / "bin:" + oldPath).c_str(), 1);

    inst.add_path_symbol("SRCPATH", (tmp / "image/").c_str());
    inst.add_path_symbol("HOMEPATH", tmp.path().c_str());
    inst.tmp_path = tmp / "tmp/";
    inst.protocol = "ip.pipe";
    inst.hostname = "host1";
    inst.port = "1918";
    // The tests expect the tool and the rest of the run to see XQV_FAMILIES as the text after the
    // first '='.
    inst.xqv_families = "XQV_FAMILIES=PORT:1918 ip.pipe USE:Y";
    inst.log_dir = tmp / "logs/";
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    unsetenv("SEED_REC");
    unsetenv("SEED_FAIL_AT");
  }

  void sql(const std::string& name) {
    writeFile(tmp / "image/SQLLIB/" + name, "select 1;\n");
  }
  // Both patterns go through the path symbols, so seeding reads image/SQLLIB and points SQLLIB at
  // dst.
  int seed() { return inst.seed("${SRCPATH}/SQLLIB", "${HOMEPATH}/dst"); }
  // The tool's record of run n (from 1), or "" when it ran fewer times.
  std::string entry(int n) const {
    std::string all = readFile(tmp / "seed.rec");
    // A record that does not begin with "--- " counts as no runs at all.
    if (all.rfind("--- ", 0) != 0) return "";
    std::size_t at = 0;
    // Each pass moves at to the next "\n--- " and then past its line feed, so for n = 2 at lands
    // on the second header's first '-'.
    for (int i = 1; i < n; ++i) {
      at = all.find("\n--- ", at);
      if (at == std::string::npos) return "";
      ++at;
    }
    std::size_t end = all.find("\n--- ", at);
    // The entry keeps its last line feed because end + 1 - at counts through the '\n' before the
    // next header; the last entry runs to the end of the record.
    return all.substr(at, end == std::string::npos ? end : end + 1 - at);
  }
  int runs() const {
    int n = 0;
    while (!entry(n + 1).empty()) ++n;
    return n;
  }
  // The tool's input in run n, byte for byte.
  std::string input(int n) const {
    std::string e = entry(n);
    std::size_t start = e.find("\ninput=");
    if (start == std::string::npos) return "";
    // 7 is the length of "\ninput=". The tool closes the input with '|', so final line feeds, or
    // their absence, survive in the returned text.
    start += 7;
    return e.substr(start, e.find("|\nstdin=", start) - start);
  }
  // The SQL file name the tool was given in run n.
  std::string seeded(int n) const {
    std::string e = entry(n);
    // The header is "--- " (4 characters) followed by the name up to the first line feed.
    return e.empty() ? "" : e.substr(4, e.find('\n') - 4);
  }
  bool tmpEmpty() const {
    // Response files must not outlive the step, whether it succeeded or failed.
    return std::filesystem::is_empty(tmp / "tmp");
  }

  TempDir tmp;
  ScopedTrace trace{tmp / "trace.log", "ERROR (UNIT:zj9 ALL)",
                    TraceSetting::kSettingsLayer};
  std::string oldPath;
  Installer610 inst;
};

TEST_F(SeedTest, SeedsOnlySqlFilesWithoutDel) {
  for (const char* n : {"a.sql", "B.SQL", ".sql", "c_del.sql", "X_DEL.SQL",
                        "row_delta.sql", "notes.txt", "sql", "x.sq"})
    sql(n);
  // A directory whose name ends in .sql is not a file to seed, and no run is recorded for it.
  std::filesystem::create_directories(tmp / "image/SQLLIB/sub.sql");

  EXPECT_EQ(0, seed());
  std::vector<std::string> names;
  // The order follows the directory listing, so names are sorted before comparing.
  for (int i = 1; i <= runs(); ++i) names.push_back(seeded(i));
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{".sql", "B.SQL", "a.sql"}), names);
  // row_delta.sql holds "_del" inside "_delta", which is enough to reject it. X_DEL.SQL and B.SQL
  // show that both checks ignore case.
  EXPECT_TRUE(trace.has("rejecting all _del.sql for now <row_delta.sql> "));
  EXPECT_TRUE(trace.has("rejecting non-sql file <x.sq> "));
  EXPECT_TRUE(tmpEmpty());
}

// Which test leaves out a name that fails both, and that the rule does not
// look at line ends.
TEST(SeedChoice, DelTestFirstThenTheEnding) {
  const struct {
    const char* name;
    int choice;
  } cases[] = {
      {"a.sql", SEED_TAKEN},
      {"A.SqL", SEED_TAKEN},
      {".sql", SEED_TAKEN},
      {"evil\nend\n.sql", SEED_TAKEN},  // the rule does not look at line ends
      {"x_del.txt", SEED_SKIP_DEL},       // fails both tests: "_del" is told
      {"_DeL", SEED_SKIP_DEL},
      {"x_del\n.SQL", SEED_SKIP_DEL},
      {"a.sql\n", SEED_SKIP_NOT_SQL},
      {"a.sql ", SEED_SKIP_NOT_SQL},
      {"a.sqlite", SEED_SKIP_NOT_SQL},
      {"sql", SEED_SKIP_NOT_SQL},
      {"", SEED_SKIP_NOT_SQL},
  };
  // The name is printed between angle brackets so that blanks or line ends at its end show in a
  // failure.
  for (const auto& c : cases)
    EXPECT_EQ(Installer610::seed_choice(c.name), c.choice) << "<" << c.name << ">";
}

// The run refuses such names before its first step; the step itself still
// never hands one to the tool.
TEST_F(SeedTest, NameWithLineEndIsNeverHandedToTheTool) {
  // The response gives the file name as its fourth line, so line ends in it would add lines of
  // their own after it. The trace shows each line end as a backslash and n.
  sql("evil\nend\nDROP.sql");
  EXPECT_EQ(RESULT_SEED_FAILED, seed());
  EXPECT_EQ(0, runs());
  EXPECT_TRUE(trace.has("Error: SQL file name <evil\\nend\\nDROP.sql> holds a line end"));
  EXPECT_TRUE(trace.has("Error: Seeding <evil\\nend\\nDROP.sql> failed"));
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(SeedTest, ToolGetsResponseFileSettingsAndLog) {
  sql("a.sql");
  EXPECT_EQ(0, seed());
  ASSERT_EQ(1, runs());
  std::string e = entry(1);
  // 7 is the length of "\nstdin="; the tool records the path its standard input was opened from.
  std::size_t at = e.find("\nstdin=") + 7;
  const std::string rsp = e.substr(at, e.find('\n', at) - at);
  EXPECT_EQ(0u, rsp.rfind(tmp.path() + "/tmp/jqzseed_", 0)) << rsp;
  // The input is protocol, hostname, port, file name and "end", with no final line feed. Mode 600
  // leaves the file to its owner, and args=0 shows that everything reaches the tool on standard
  // input.
  EXPECT_EQ("--- a.sql\ninput=ip.pipe\nhost1\n1918\na.sql\nend|\nstdin=" + rsp +
                "\nmode=600\nSQLLIB=" + tmp.path() +
                "/dst\nXQV_FAMILIES=PORT:1918 ip.pipe USE:Y\nZVJ_TYK1=ERROR"
                "\nargs=0\n",
            e);
  // The tool's standard output lands in logs/<name>.log.
  EXPECT_EQ("seeded a.sql\n", readFile(tmp / "logs/a.sql.log"));
  EXPECT_TRUE(tmpEmpty());
  // The settings stay for the rest of the run.
  EXPECT_STREQ("ERROR", getenv("ZVJ_TYK1"));
  EXPECT_EQ(tmp.path() + "/dst", std::string(getenv("SQLLIB")));
  EXPECT_STREQ("PORT:1918 ip.pipe USE:Y", getenv("XQV_FAMILIES"));

  // Seeding logs are appended to.
  EXPECT_EQ(0, seed());
  // A second run adds its line after the first rather than replacing the log.
  EXPECT_EQ("seeded a.sql\nseeded a.sql\n", readFile(tmp / "logs/a.sql.log"));
}

TEST_F(SeedTest, WithoutLogDirOnlyTheInputIsRedirected) {
  sql("a.sql");
  inst.log_dir.clear();
  EXPECT_EQ(0, seed());
  EXPECT_EQ(1, runs());
  std::string text = trace.text();
  // The traced command takes its input from the single-quoted response path, with the process id
  // after jqzseed_.
  std::size_t at = text.find("issuing cmd <vzqtsns <'" + tmp.path() +
                             "/tmp/jqzseed_" + std::to_string(getpid()) + "_");
  ASSERT_NE(std::string::npos, at);
  std::string line = text.substr(at, text.find('\n', at) - at);
  // No ">>" means standard output is not sent to any log.
  EXPECT_EQ(std::string::npos, line.find(">>"));
  // 7 characters: ".rsp", the closing quote, '>' and the blank after it.
  EXPECT_EQ(".rsp'> ", line.substr(line.size() - 7));
}

TEST_F(SeedTest, SpecialCharactersInNamesAndPaths) {
  std::filesystem::create_directories(tmp / "dst dir");
  // The name holds a single quote, $, ;, backquotes and double quotes, which a shell acts on when
  // they are unquoted.
  const std::string name = "it's $HOME; `x` \"q\".sql";
  sql(name);
  EXPECT_EQ(0, inst.seed("${SRCPATH}/SQLLIB", "${HOMEPATH}/dst dir"));
  ASSERT_EQ(1, runs());
  EXPECT_EQ(name, seeded(1));
  EXPECT_EQ("seeded " + name + "\n", readFile(tmp / "logs/" + name + ".log"));
  EXPECT_NE(std::string::npos,
            entry(1).find("\nSQLLIB=\"" + tmp.path() + "/dst dir\"\n"));
  // Nothing else landed in the log folder.
  int logs = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp / "logs")) {
    (void)e;
    ++logs;
  }
  // A single log shows that the name reached the log redirection whole.
  EXPECT_EQ(1, logs);
}

TEST_F(SeedTest, FailingToolEndsTheSeeding) {
  for (const char* n : {"a.sql", "b.sql", "c.sql"}) sql(n);
  // The tool counts its entries, so it exits with 3 on its second run.
  setenv("SEED_FAIL_AT", "2", 1);
  EXPECT_EQ(RESULT_SEED_FAILED, seed());
  // The third file never runs because the first failure ends the step.
  EXPECT_EQ(2, runs());
  // seeded(2) is used because the order in which the files are taken is not fixed.
  EXPECT_TRUE(trace.has("Error: Seeding <" + seeded(2) + "> failed"));
  EXPECT_FALSE(trace.has("Error: Seeding <" + seeded(1) + "> failed"));
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(SeedTest, MissingToolFails) {
  sql("a.sql");
  // No directory on PATH holds vzqtsns, so the tool cannot start; the step must still report
  // failure and leave no response file.
  setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(RESULT_SEED_FAILED, seed());
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(SeedTest, ResponseFileThatCannotBeCreated) {
  sql("a.sql");
  sql("b.sql");
  // Only the folder is missing, so the response for the first file cannot be made.
  inst.tmp_path = tmp / "no-such-dir/";
  EXPECT_EQ(RESULT_CANNOT_CREATE, seed());
  EXPECT_EQ(0, runs());
  EXPECT_TRUE(trace.has("Error: Unable to create <" + tmp.path() +
                        "/no-such-dir/jqzseed_"));
  // Exactly one "Error: Seeding <" line shows that the step stopped at the first file rather than
  // trying b.sql.
  EXPECT_EQ(1, [&] {
    std::string t = trace.text();
    int n = 0;
    for (std::size_t p = t.find("Error: Seeding <"); p != std::string::npos;
         p = t.find("Error: Seeding <", p + 1))
      ++n;
    return n;
  }());
}

TEST_F(SeedTest, PlantedLinkAtTheOldFixedNameIsLeftAlone) {
  sql("a.sql");
  writeFile(tmp / "victim", "precious\n");
  // The link sits in tmp_path as jqzseed_<pid>.rsp and points at a file outside that folder.
  std::string old = tmp / "tmp/jqzseed_" + std::to_string(getpid()) + ".rsp";
  ASSERT_EQ(0, symlink((tmp / "victim").c_str(), old.c_str()));

  // The step writes its response under a name of its own. The link's target keeps its text, the
  // tool still gets the full input, and the link stays in place.
  EXPECT_EQ(0, seed());
  EXPECT_EQ("precious\n", readFile(tmp / "victim"));
  EXPECT_EQ("ip.pipe\nhost1\n1918\na.sql\nend", input(1));
  EXPECT_TRUE(pathExists(old));
}

TEST_F(SeedTest, EmptyMissingAndBadSources) {
  // An empty source folder seeds nothing and still gives 0.
  EXPECT_EQ(0, seed());
  EXPECT_EQ(0, runs());
  // A source folder that does not exist gives RESULT_CANNOT_READ rather than a bad argument.
  EXPECT_EQ(RESULT_CANNOT_READ, inst.seed("${SRCPATH}/none", "${HOMEPATH}/dst"));
  EXPECT_EQ(RESULT_BAD_ARGUMENT, inst.seed("", "${HOMEPATH}/dst"));
  EXPECT_TRUE(trace.has("Error: Bad src path <>"));
  // An unknown symbol makes the destination fail to expand, and the trace shows the pattern as
  // given.
  EXPECT_EQ(RESULT_BAD_ARGUMENT, inst.seed("${SRCPATH}/SQLLIB", "${NOPE}"));
  EXPECT_TRUE(trace.has("Error: Bad dst path <${NOPE}>"));
  EXPECT_EQ(0, runs());
}

}  // namespace
