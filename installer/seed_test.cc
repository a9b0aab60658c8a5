// The seeding step with a stand-in seeding tool placed first on PATH: a
// script that records its standard input, settings and arguments and fails
// on request.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer.h"
#include "test_files.h"
#include "test_trace.h"

namespace {

using namespace vqxtest;

class SeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    for (const char* d : {"bin", "rec", "tmp", "logs", "image/SQLLIB", "dst"})
      std::filesystem::create_directories(tmp / d);
    writeFile(tmp / "bin/vzqtsns",
              "#!/bin/sh\n"
              "rec='" + tmp.path() + "/rec'\n"
              "n=$(($(cat \"$rec/count\" 2>/dev/null || echo 0) + 1))\n"
              "echo \"$n\" > \"$rec/count\"\n"
              "stat -L -c %a /dev/stdin > \"$rec/mode.$n\"\n"
              "cat > \"$rec/stdin.$n\"\n"
              "printf 'XQV_FAMILIES=%s\\nSQLLIB=%s\\nZVJ_TYK1=%s\\nargs=%s\\n' "
              "\"$XQV_FAMILIES\" \"$SQLLIB\" \"$ZVJ_TYK1\" \"$#\" > \"$rec/env.$n\"\n"
              "echo \"seeded run $n\"\n"
              "if [ -f \"$rec/fail.$n\" ]; then exit \"$(cat \"$rec/fail.$n\")\"; fi\n"
              "exit 0\n");
    chmod((tmp / "bin/vzqtsns").c_str(), 0755);
    const char* path = getenv("PATH");
    oldPath = path ? path : "";
    setenv("PATH", (tmp / "bin:" + oldPath).c_str(), 1);

    inst.add_path_symbol("SRCPATH", (tmp / "image/").c_str());
    inst.add_path_symbol("HOMEPATH", tmp.path().c_str());
    inst.tmp_path = tmp / "tmp/";
    inst.protocol = "ip.pipe";
    inst.hostname = "host1";
    inst.port = "1918";
    inst.xqv_families = "XQV_FAMILIES=PORT:1918 ip.pipe USE:Y";
    inst.log_dir = tmp / "logs/";
  }
  void TearDown() override { setenv("PATH", oldPath.c_str(), 1); }

  void sql(const std::string& name) {
    writeFile(tmp / "image/SQLLIB/" + name, "select 1;\n");
  }
  int seed() { return inst.seed("${SRCPATH}/SQLLIB", "${HOMEPATH}/dst"); }
  int runs() const {
    std::string n = readFile(tmp / "rec/count");
    return n.empty() ? 0 : std::stoi(n);
  }
  std::string rec(const std::string& what, int n) const {
    return readFile(tmp / "rec/" + what + "." + std::to_string(n));
  }
  // The SQL file name the tool was given in run n.
  std::string seeded(int n) const {
    std::string in = rec("stdin", n);
    std::size_t end = in.rfind("\nend");
    std::size_t start = in.rfind('\n', end - 1);
    return in.substr(start + 1, end - start - 1);
  }
  bool tmpEmpty() const {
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
  std::filesystem::create_directories(tmp / "image/SQLLIB/sub.sql");

  EXPECT_EQ(0, seed());
  std::vector<std::string> names;
  for (int i = 1; i <= runs(); ++i) names.push_back(seeded(i));
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{".sql", "B.SQL", "a.sql"}), names);
  EXPECT_TRUE(trace.has("rejecting all _del.sql for now <row_delta.sql> "));
  EXPECT_TRUE(trace.has("rejecting non-sql file <x.sq> "));
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(SeedTest, ToolGetsResponseFileSettingsAndLog) {
  sql("a.sql");
  EXPECT_EQ(0, seed());
  ASSERT_EQ(1, runs());
  EXPECT_EQ("ip.pipe\nhost1\n1918\na.sql\nend", rec("stdin", 1));
  EXPECT_EQ("600\n", rec("mode", 1));
  EXPECT_EQ("XQV_FAMILIES=PORT:1918 ip.pipe USE:Y\nSQLLIB=" + tmp.path() +
                "/dst\nZVJ_TYK1=ERROR\nargs=0\n",
            rec("env", 1));
  EXPECT_EQ("seeded run 1\n", readFile(tmp / "logs/a.sql.log"));
  EXPECT_TRUE(tmpEmpty());
  // The settings stay for the rest of the run.
  EXPECT_STREQ("ERROR", getenv("ZVJ_TYK1"));
  EXPECT_EQ(tmp.path() + "/dst", std::string(getenv("SQLLIB")));
  EXPECT_STREQ("PORT:1918 ip.pipe USE:Y", getenv("XQV_FAMILIES"));

  // Seeding logs are appended to.
  EXPECT_EQ(0, seed());
  EXPECT_EQ("seeded run 1\nseeded run 2\n", readFile(tmp / "logs/a.sql.log"));
}

TEST_F(SeedTest, WithoutLogDirOnlyTheInputIsRedirected) {
  sql("a.sql");
  inst.log_dir.clear();
  EXPECT_EQ(0, seed());
  EXPECT_EQ(1, runs());
  std::string text = trace.text();
  std::size_t at = text.find("issuing cmd <vzqtsns <'" + tmp.path() +
                             "/tmp/jqzseed_" + std::to_string(getpid()) + "_");
  ASSERT_NE(std::string::npos, at);
  std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_EQ(std::string::npos, line.find(">>"));
  EXPECT_EQ(".rsp'> ", line.substr(line.size() - 7));
}

TEST_F(SeedTest, SpecialCharactersInNamesAndPaths) {
  std::filesystem::create_directories(tmp / "dst dir");
  const std::string name = "it's $HOME; `x` \"q\".sql";
  sql(name);
  EXPECT_EQ(0, inst.seed("${SRCPATH}/SQLLIB", "${HOMEPATH}/dst dir"));
  ASSERT_EQ(1, runs());
  EXPECT_EQ(name, seeded(1));
  EXPECT_EQ("seeded run 1\n", readFile(tmp / "logs/" + name + ".log"));
  EXPECT_NE(std::string::npos,
            rec("env", 1).find("SQLLIB=\"" + tmp.path() + "/dst dir\"\n"));
  // Nothing else landed in the log folder.
  int logs = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp / "logs")) {
    (void)e;
    ++logs;
  }
  EXPECT_EQ(1, logs);
}

TEST_F(SeedTest, FailingToolEndsTheSeeding) {
  for (const char* n : {"a.sql", "b.sql", "c.sql"}) sql(n);
  writeFile(tmp / "rec/fail.2", "3");
  EXPECT_EQ(-6, seed());
  EXPECT_EQ(2, runs());
  EXPECT_TRUE(trace.has("Error: Seeding <" + seeded(2) + "> failed"));
  EXPECT_FALSE(trace.has("Error: Seeding <" + seeded(1) + "> failed"));
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(SeedTest, MissingToolFails) {
  sql("a.sql");
  setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(-6, seed());
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(SeedTest, ResponseFileThatCannotBeCreated) {
  sql("a.sql");
  sql("b.sql");
  inst.tmp_path = tmp / "no-such-dir/";
  EXPECT_EQ(-8, seed());
  EXPECT_EQ(0, runs());
  EXPECT_TRUE(trace.has("Error: Unable to create <" + tmp.path() +
                        "/no-such-dir/jqzseed_"));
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
  std::string old = tmp / "tmp/jqzseed_" + std::to_string(getpid()) + ".rsp";
  ASSERT_EQ(0, symlink((tmp / "victim").c_str(), old.c_str()));

  EXPECT_EQ(0, seed());
  EXPECT_EQ("precious\n", readFile(tmp / "victim"));
  EXPECT_EQ("ip.pipe\nhost1\n1918\na.sql\nend", rec("stdin", 1));
  EXPECT_TRUE(pathExists(old));
}

TEST_F(SeedTest, EmptyMissingAndBadSources) {
  EXPECT_EQ(0, seed());
  EXPECT_EQ(0, runs());
  EXPECT_EQ(-7, inst.seed("${SRCPATH}/none", "${HOMEPATH}/dst"));
  EXPECT_EQ(-1, inst.seed("", "${HOMEPATH}/dst"));
  EXPECT_TRUE(trace.has("Error: Bad src path <>"));
  EXPECT_EQ(-1, inst.seed("${SRCPATH}/SQLLIB", "${NOPE}"));
  EXPECT_TRUE(trace.has("Error: Bad dst path <${NOPE}>"));
  EXPECT_EQ(0, runs());
}

}  // namespace
