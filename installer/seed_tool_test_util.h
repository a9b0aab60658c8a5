// The stand-in for the server's seeding tool "vzqtsns" that the installer's
// tests put first on PATH, for the seeding step and for whole runs alike.
#ifndef INSTALLER_SEED_TOOL_TEST_UTIL_H
#define INSTALLER_SEED_TOOL_TEST_UTIL_H

#include <sys/stat.h>

#include <string>

#include "test_files.h"

// The tool appends one entry per run to the file $SEED_REC:
//   --- <SQL file name: line 4 of the input>
//   input=<the input, byte for byte>|
//   stdin=<the file on its standard input>
//   mode=<that file's permission bits>
//   SQLLIB=..., XQV_FAMILIES=..., ZVJ_TYK1=... (its three settings)
//   args=<number of arguments>
// writes "seeded <name>" on standard output, and ends with 3 when the file
// $SEED_FAIL exists or when this is run number $SEED_FAIL_AT.
inline const char* const kSeedTool =
    "#!/bin/sh\n"
    "input=$(cat; printf x)\n"
    "input=${input%x}\n"
    "name=$(printf '%s\\n' \"$input\" | sed -n 4p)\n"
    "{\n"
    "  printf '%s\\n' \"--- $name\"\n"
    "  printf 'input=%s|\\n' \"$input\"\n"
    "  printf 'stdin=%s\\n' \"$(readlink /proc/$$/fd/0)\"\n"
    "  printf 'mode=%s\\n' \"$(stat -L -c %a /dev/stdin)\"\n"
    "  printf 'SQLLIB=%s\\n' \"$SQLLIB\"\n"
    "  printf 'XQV_FAMILIES=%s\\n' \"$XQV_FAMILIES\"\n"
    "  printf 'ZVJ_TYK1=%s\\n' \"$ZVJ_TYK1\"\n"
    "  printf 'args=%s\\n' \"$#\"\n"
    "} >> \"$SEED_REC\"\n"
    "printf 'seeded %s\\n' \"$name\"\n"
    "[ -f \"$SEED_FAIL\" ] && exit 3\n"
    "[ \"$(grep -c '^--- ' \"$SEED_REC\")\" = \"$SEED_FAIL_AT\" ] && exit 3\n"
    "exit 0\n";

// Writes the tool as `dir`/vzqtsns, runnable; false when that fails.
inline bool writeSeedTool(const std::string& dir) {
  const std::string tool = dir + "/vzqtsns";
  return vqxtest::writeFile(tool, kSeedTool) && chmod(tool.c_str(), 0700) == 0;
}

#endif  // INSTALLER_SEED_TOOL_TEST_UTIL_H
