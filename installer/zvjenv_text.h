// The ZVJENV update as a function on text: settings replaced or appended,
// modules appended to the VZQ_RUN lines the text already has.
//
// Lines are taken whole, whatever their length; a line ends after its line
// feed, and the last line may lack one. A setting line is one that
// InstallUtil::get_key_val splits into a non-empty key and a value; its key
// is compared upper-cased (a to z only). Every other line, and every setting
// line left alone, is copied byte for byte.
#ifndef INSTALLER_ZVJENV_TEXT_H
#define INSTALLER_ZVJENV_TEXT_H

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

// Receives each detail message of an update, in the order they arise.
typedef std::function<void(const std::string& message)> ZvjenvNote;

// Edits one VZQ_RUN line: 1 with the new line in out, or 0 when it stays.
typedef std::function<int(const std::string& line, std::string& out)>
    ZvjenvRunEdit;

// One setting to write: the key upper-cased, the value trimmed.
struct ZvjenvSetting {
  std::string key;
  std::string value;
};

struct ZvjenvUpdate {
  std::string text;                // the text to write
  bool modified = false;           // a line was replaced, edited or added
  std::vector<std::string> found;  // keys met in the text, in order
};

// The letters a to z made upper case; every other byte stays.
std::string zvjenv_upper(const std::string& text);

// Appends the modules of `modules` (separated by ";") that the VZQ_RUN line
// does not list yet. 1 with the new line, ending in a line feed, in out;
// 0 with out = line. Messages go to note (which may be empty).
int zvjenv_vzq_run_line(const std::string& line, const std::string& modules,
                        std::string& out, const ZvjenvNote& note);

// Applies the settings (in the order given for those appended at the end)
// and, when modules is not empty, the VZQ_RUN edit to every VZQ_RUN line.
// runEdit, when set, replaces zvjenv_vzq_run_line for that edit. A key is
// handled at its first line only.
ZvjenvUpdate zvjenv_update_text(const std::string& text,
                                const std::vector<ZvjenvSetting>& settings,
                                const std::string& modules,
                                const ZvjenvNote& note,
                                const ZvjenvRunEdit& runEdit = nullptr);

// Seconds since 1901-01-01 00:00:00 UTC, modulo 2^32, for a Unix time.
uint32_t zvjenv_backup_stamp(std::time_t unixSeconds);

#endif  // INSTALLER_ZVJENV_TEXT_H
