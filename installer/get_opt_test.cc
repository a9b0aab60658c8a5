/*
 * Checks GetOpt against the installer's option string with a table of cases. Each case puts a
 * program name in front of its words, adds a null entry after them, scans with next() until 0 or
 * '?', and compares the letters and arguments given and the final optind. A second test checks
 * that optarg is the very argv pointer, not a copy, and that each call to next() clears it. Scan
 * records a null optarg as "", so a flag and an empty argument differ only by letter and optind.
 */
#include "get_opt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char* const kOpts = "c:efh:m:o:sv:V";

struct Case {
  const char* name;
  std::vector<std::string> words;  // after the program name
  // What next() gives, in order, up to and including its last result
  // (0 or '?'): each as the letter and its argument ("" for none).
  std::vector<std::pair<char, std::string>> results;
  int optindAfter;  // optind after the last result
};

// The letters next() returns, with their arguments, until 0 or '?'.
std::vector<std::pair<char, std::string>> Scan(GetOpt& g) {
  std::vector<std::pair<char, std::string>> got;
  // The guard stops the loop after 50 calls, so a next() that never returns 0 or '?' ends in a
  // mismatch instead of a hang.
  for (int guard = 0; guard < 50; ++guard) {
    char c = g.next();
    got.emplace_back(c, g.optarg ? g.optarg : "");
    if (c == 0 || c == '?') break;
  }
  return got;
}

TEST(GetOptTest, ScansTheInstallerOptionString) {
  // In "missing argument", optind ends at 2: with argc 2, next() steps past "-h" to look for its
  // argument, reaches 2 >= argc and returns '?'.
  const std::vector<Case> cases = {
      {"no words", {}, {{0, ""}}, 1},
      {"operand only", {"/img"}, {{0, ""}}, 1},
      {"flags then operand", {"-e", "-s", "/img"}, {{'e', ""}, {'s', ""}, {0, ""}}, 3},
      {"argument in next word", {"-h", "/opt/q", "/img"}, {{'h', "/opt/q"}, {0, ""}}, 3},
      {"argument in same word", {"-h/opt/q", "/img"}, {{'h', "/opt/q"}, {0, ""}}, 2},
      {"argument that looks like an option", {"-m", "-s", "/img"}, {{'m', "-s"}, {0, ""}}, 3},
      {"rest of a flag word ignored", {"-es", "/img"}, {{'e', ""}, {0, ""}}, 2},
      {"operand ends the options", {"/img", "-s"}, {{0, ""}}, 1},
      {"double dash skipped", {"-s", "--", "/img"}, {{'s', ""}, {0, ""}}, 3},
      {"double dash word skipped", {"-s", "--x", "/img"}, {{'s', ""}, {0, ""}}, 3},
      {"unknown letter", {"-x", "/img"}, {{'?', ""}}, 1},
      {"missing argument", {"-h"}, {{'?', ""}}, 2},
      {"missing argument after others", {"-e", "-c"}, {{'e', ""}, {'?', ""}}, 3},
      {"lone dash", {"-", "/img"}, {{'?', ""}}, 1},
      {"colon is no letter", {"-:", "/img"}, {{'?', ""}}, 1},
      {"empty word is an operand", {"", "-s"}, {{0, ""}}, 1},
      {"version among others", {"-V", "-v", "610", "/img"}, {{'V', ""}, {'v', "610"}, {0, ""}}, 4},
      {"empty argument kept", {"-h", "", "/img"}, {{'h', ""}, {0, ""}}, 3},
  };
  for (const Case& c : cases) {
    std::vector<std::string> store = {"jqzinst"};
    store.insert(store.end(), c.words.begin(), c.words.end());
    std::vector<char*> argv;
    // data() on a non-const string gives the writable char* that argv needs. GetOpt only borrows
    // these pointers, so store must live as long as g.
    for (std::string& s : store) argv.push_back(s.data());
    // The trailing null mirrors a real argv; argc is store.size(), so the null entry is never
    // scanned.
    argv.push_back(nullptr);
    GetOpt g(static_cast<int>(store.size()), argv.data(), kOpts);
    EXPECT_EQ(g.optind, 1) << c.name;
    EXPECT_EQ(Scan(g), c.results) << c.name;
    EXPECT_EQ(g.optind, c.optindAfter) << c.name;
  }
}

TEST(GetOptTest, OptargPointsIntoArgvAndIsClearedByNext) {
  std::string w0 = "p", w1 = "-c", w2 = "A=1", w3 = "-e";
  char* argv[] = {w0.data(), w1.data(), w2.data(), w3.data(), nullptr};
  // An argc of 4 leaves the null out, so after "-c A=1" and "-e" optind reaches 4 and next()
  // returns 0.
  GetOpt g(4, argv, kOpts);
  EXPECT_EQ(g.next(), 'c');
  EXPECT_EQ(g.optarg, argv[2]);
  EXPECT_EQ(g.next(), 'e');
  EXPECT_EQ(g.optarg, nullptr);
  EXPECT_EQ(g.next(), 0);
  EXPECT_EQ(g.next(), 0);  // stays at the end
}

}  // namespace
