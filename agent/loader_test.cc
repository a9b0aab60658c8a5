/*
 * Tests the attribute-file table parse and the trace log path formatter. The parse helper writes
 * the text to a file in a fresh temporary directory, runs parseTables on the open stream and
 * returns the tables it handed over. Case tables compare those lists, printing each table through
 * the operator<< below. The path tests format into a 1024-byte buffer and check the text and the
 * status that says whether it fit.
 */
#include "loader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attribute_parse_harness.h"
#include "test_files.h"

namespace vqxtest {

// Kept in vqxtest beside ParsedTable so argument-dependent lookup finds it when gtest prints a
// failing comparison; the code goes through PrintToString so a carriage return in it shows.
std::ostream& operator<<(std::ostream& out, const ParsedTable& t) {
  return out << "(" << t.name << "," << testing::PrintToString(t.code) << ","
             << t.columns << ")";
}

}  // namespace vqxtest

namespace {

using namespace vqxtest;

// The tables the parse hands over for an attribute file holding `text`.
std::vector<ParsedTable> parse(const std::string& text) {
  TempDir dir;
  std::string path = dir.path() + "/t.atr";
  writeFile(path, text);
  FILE* file = fopen(path.c_str(), "r");
  // A file that cannot be opened fails the test and yields no tables, instead of handing a null
  // stream to parseTables.
  EXPECT_NE(file, nullptr);
  if (!file) return {};
  std::vector<ParsedTable> tables = parseTables(file);
  fclose(file);
  return tables;
}

// In the first case "tabl C2" hands over LONGER1 with its two colu lines, then T2 takes the
// waiting C2, and the end of the file hands that table over with one column.
TEST(ParseTest, TablesHandedOver) {
  const std::string name63(63, 'N'), name64(64, 'N');
  const std::string code31(31, 'C'), code32(32, 'C');
  struct Case {
    const char* what;
    std::string text;
    std::vector<ParsedTable> tables;
  } cases[] = {
      {"a tabl line hands over the held table; its code waits for a name",
       "name LONGER1.A\ntabl C1\ncolu a\ncolu b\ntabl C2\nname T2.A\n"
       "colu c\n",
       {{"LONGER1", "C1", 2}, {"T2", "C2", 1}}},
      {"a name line while a name is held is ignored",
       "name T1.A\ntabl C1\ncolu a\nname T2.A\ntabl C2\ncolu b\n",
       {{"T1", "C1", 1}}},
      {"no tabl line", "name T1.A\ncolu a\ncolu b\n", {}},
      {"empty file", "", {}},
      {"only line ends", "\n\n\n", {}},
      {"a name without a dot holds no name",
       "name T1\ntabl C1\nname T2.A\ntabl C2\n", {{"T2", "C2", 0}}},
      {"a name starting with a dot holds no name", "name .A\ntabl C1\n", {}},
      {"name up to the first dot, not trimmed", "name  T1.A.B\ntabl C1\n",
       {{" T1", "C1", 0}}},
      {"kinds are matched exactly",
       "Name T1.A\nname\tT2.A\nname T3.A\nTabl X\ntabl\tY\ntabl C3\n",
       {{"T3", "C3", 0}}},
      {"carriage returns stay in the code", "name T1.A\r\ntabl C1\r\n",
       {{"T1", "C1\r", 0}}},
      {"blanks stay in the code", "name T1.A\ntabl  C1 \n",
       {{"T1", " C1 ", 0}}},
      {"the last line without a line end", "name T1.A\ntabl C1",
       {{"T1", "C1", 0}}},
      {"colu and tabl lines before a name are ignored",
       "colu a\ntabl C0\nname T1.A\ncolu b\ntabl C1\n", {{"T1", "C1", 1}}},
      {"an empty code holds no code", "name T1.A\ntabl \ncolu a\ntabl C1\n",
       {{"T1", "C1", 1}}},
      {"an empty code after a held table",
       "name T1.A\ntabl C1\ntabl \nname T2.A\ntabl C2\n",
       {{"T1", "C1", 0}, {"T2", "C2", 0}}},
      {"a 63-character name fits, 64 is ignored",
       "name " + name64 + ".A\nname " + name63 + ".A\ntabl C1\n",
       {{name63, "C1", 0}}},
      {"a 31-character code fits, 32 is ignored",
       "name T1.A\ntabl " + code32 + "\ntabl " + code31 + "\n",
       {{"T1", code31, 0}}},
  };
  // Each case runs in its own temporary directory, and `what` names the failing case.
  for (const Case& c : cases)
    EXPECT_EQ(parse(c.text), c.tables) << c.what;
}

TEST(ParseTest, OverlongLineIsCutNotSplit) {
  // The first 1023 characters make a colu line; the rest, which would read
  // as a tabl line, is discarded up to the line end.
  std::string colu = "colu " + std::string(VQX_LINE_SIZE - 1 - 5, 'x');
  std::string text =
      "name T1.A\ntabl C1\n" + colu + "tabl BAD\ncolu y\n";
  // Both colu lines count, so T1 gets 2 columns and BAD does not become a code.
  EXPECT_EQ(parse(text), (std::vector<ParsedTable>{{"T1", "C1", 2}}));
  // A name whose dot lies beyond the kept part holds no name.
  std::string name = "name " + std::string(VQX_LINE_SIZE, 'n') + ".A\n";
  // The cut name line holds nothing, so C1 is not handed over and only T2 appears.
  EXPECT_EQ(parse(name + "tabl C1\nname T2.A\ntabl C2\n"),
            (std::vector<ParsedTable>{{"T2", "C2", 0}}));
}

TEST(ZvjFilePathTest, Formed) {
  char out[1024];
  // 1000000000 is 3b9aca00 in hex, so the time is written as lowercase hexadecimal; an empty host
  // leaves the file name starting with the underscore.
  ASSERT_EQ(formatZvjFilePath(out, sizeof out, "/opt/q", "", 1000000000), 0);
  EXPECT_STREQ(out, "/opt/q/logs/_zq_tyk1java_3b9aca00-01.log");
  ASSERT_EQ(formatZvjFilePath(out, sizeof out, "/opt/q", "hosta", 1000000000),
            0);
  EXPECT_STREQ(out, "/opt/q/logs/hosta_zq_tyk1java_3b9aca00-01.log");
  // Times past 32 bits keep all their digits.
  ASSERT_EQ(formatZvjFilePath(out, sizeof out, "/q", "h", 0x1234567890LL), 0);
  EXPECT_STREQ(out, "/q/logs/h_zq_tyk1java_1234567890-01.log");
}

TEST(ZvjFilePathTest, LongestThatFits) {
  // "/logs/", "_zq_tyk1java_", 8 hex digits and "-01.log" take 34.
  char out[1024];
  // 989 h's plus the 34 fixed characters make 1023, which with the terminator exactly fills the
  // 1024-byte buffer.
  std::string home(1023 - 34, 'h');
  EXPECT_EQ(formatZvjFilePath(out, sizeof out, home.c_str(), "", 1000000000),
            0);
  EXPECT_EQ(strlen(out), 1023u);
  home += "h";
  // One more character no longer fits, and the status becomes 1.
  EXPECT_EQ(formatZvjFilePath(out, sizeof out, home.c_str(), "", 1000000000),
            1);
}

}  // namespace
