// Tests of the path symbols and the expansion of path patterns.
#include <gtest/gtest.h>

#include <string>

#include "installer.h"
#include "test_files.h"
#include "test_trace.h"

namespace {

using namespace vqxtest;

// Sends the trace of the error level to a file of its own.
class ErrorTrace {
 public:
  // The text written since the last call.
  std::string take() {
    // Reads the whole trace file and returns only the part past seen_, so each case sees just the
    // messages its own call wrote.
    std::string all = trace_.text();
    std::string fresh = all.substr(seen_);
    seen_ = all.size();
    return fresh;
  }

 private:
  TempDir dir_;
  // Declared after dir_, so the folder exists before the trace opens its file in it, and the
  // folder is destroyed after the trace.
  ScopedTrace trace_{dir_ / "trace.log", "ERROR", TraceSetting::kSettingsLayer};
  std::size_t seen_ = 0;
};

TEST(PathSymbols, DefinitionRules) {
  struct Case {
    const char* value;
    const char* path;   // as add_path_symbol stores it
    const char* whole;  // as add_symbol stores it
  };
  // Each value goes in both ways: the path form drops exactly one trailing slash ("a//" to "a/",
  // "/" to empty), while the whole form keeps it.
  const Case cases[] = {
      {"./", ".", "./"},         {"/", "", "/"},
      {"/opt/q/", "/opt/q", "/opt/q/"}, {"a//", "a/", "a//"},
      {"abc", "abc", "abc"},     {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Installer610 inst;
    EXPECT_EQ(inst.add_path_symbol("P", c.value), 0);
    EXPECT_EQ(inst.add_symbol("S", c.value), 0);
    // Starts stale so the check proves that a successful lookup overwrites v.
    std::string v = "stale";
    EXPECT_EQ(inst.find_symbol("P", v), 0);
    EXPECT_EQ(v, c.path);
    EXPECT_EQ(inst.find_symbol("S", v), 0);
    EXPECT_EQ(v, c.whole);
  }

  Installer610 inst;
  EXPECT_EQ(inst.add_path_symbol(nullptr, "x"), -1);
  EXPECT_EQ(inst.add_path_symbol("N", nullptr), -1);
  EXPECT_EQ(inst.add_symbol(nullptr, "x"), -1);
  EXPECT_EQ(inst.add_symbol("N", nullptr), -1);
  std::string v = "kept";
  EXPECT_EQ(inst.find_symbol("N", v), -1);
  EXPECT_EQ(inst.find_symbol(nullptr, v), -1);
  // Failed lookups, the null name included, must leave v untouched.
  EXPECT_EQ(v, "kept");

  // A symbol never changes once defined.
  EXPECT_EQ(inst.add_path_symbol("HOMEPATH", "/first/"), 0);
  // Both redefinitions still give 0, yet the lookup sees the first value with its slash removed.
  EXPECT_EQ(inst.add_path_symbol("HOMEPATH", "/second/"), 0);
  EXPECT_EQ(inst.add_symbol("HOMEPATH", "/third"), 0);
  EXPECT_EQ(inst.find_symbol("HOMEPATH", v), 0);
  EXPECT_EQ(v, "/first");
}

// The symbols are picked for edge cases: empty BINARCH leaves a doubled slash, AGAIN holds a
// pattern that must come out unexpanded, and the odd name shows that every character but "}" can
// be part of a name.
TEST(Resolve, Patterns) {
  Installer610 inst;
  inst.add_path_symbol("HOMEPATH", "/opt/q/");
  inst.add_path_symbol("SRCPATH", "/img/QORB/");
  inst.add_symbol("BINARCH", "");
  inst.add_symbol("HVNNAME", "SRV");
  inst.add_symbol("AGAIN", "${HOMEPATH}$");
  inst.add_symbol("od d$/{ name", "odd");

  struct Case {
    const char* in;
    int rc;
    const char* out;      // what is appended to "pre:"
    const char* message;  // error trace expected, or null for none
  };
  const Case cases[] = {
      {"", 0, "", nullptr},
      {"plain/text", 0, "plain/text", nullptr},
      {"${HOMEPATH}/tables/${HVNNAME}", 0, "/opt/q/tables/SRV", nullptr},
      {"${SRCPATH}/${BINARCH}/lib", 0, "/img/QORB//lib", nullptr},
      {"a$", 0, "a$", nullptr},
      {"$", 0, "$", nullptr},
      {"a$b", 0, "a$b", nullptr},
      {"$$", 0, "$$", nullptr},
      {"$$$", 0, "$$$", nullptr},
      {"$${HOMEPATH}", 0, "$/opt/q", nullptr},
      {"x}y{", 0, "x}y{", nullptr},
      {"${AGAIN}", 0, "${HOMEPATH}$", nullptr},
      {"${od d$/{ name}!", 0, "odd!", nullptr},
      {"${homepath}", -1, "", "Error: Symbol <homepath> not found"},
      {"x${}", -1, "x", "Error: Symbol <> not found"},
      {"a${NOPE}${HOMEPATH}", -1, "a", "Error: Symbol <NOPE> not found"},
      {"${HOMEPATH", -1, nullptr, nullptr},
      {"/x/${", -1, nullptr, nullptr},
  };
  ErrorTrace trace;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out = "pre:";
    EXPECT_EQ(inst.resolve(c.in, out), c.rc);
    // A null out skips the text check for unclosed patterns, but the trace check still runs, so
    // those patterns must fail without any error message.
    if (c.out != nullptr) {
      EXPECT_EQ(out, std::string("pre:") + c.out);
    }
    std::string written = trace.take();
    if (c.message == nullptr) {
      EXPECT_EQ(written, "");
    } else {
      // Adding the line end requires the message to close its trace line, not merely appear inside
      // a longer one.
      EXPECT_NE(written.find(std::string(c.message) + "\n"), std::string::npos)
          << written;
    }
  }
}

// A root home is stored as empty, so the pattern's own "/" rebuilds "/tables/SRV"; "./" becomes
// "." and a home without a slash is kept as given.
TEST(Resolve, HomeDirectoryForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"./", "./tables/SRV"}, {"/", "/tables/SRV"}, {"/opt/q", "/opt/q/tables/SRV"}};
  for (const auto& c : cases) {
    Installer610 inst;
    inst.add_path_symbol("HOMEPATH", c.first);
    inst.add_symbol("HVNNAME", "SRV");
    std::string out;
    EXPECT_EQ(inst.resolve("${HOMEPATH}/tables/${HVNNAME}", out), 0);
    EXPECT_EQ(out, c.second);
  }
}

}  // namespace
