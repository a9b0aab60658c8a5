// File and process utilities of the installer: static operations only.
//
// Paths are byte strings used exactly as passed; status queries follow
// symbolic links. Results: 0 done (or nothing to do), -1 no usable key or a
// failed system call, RESULT_COPY_FAILED, RESULT_CANNOT_READ for a directory
// that cannot be opened.
#ifndef INSTALLER_INSTALL_UTIL_H
#define INSTALLER_INSTALL_UTIL_H

#include <list>
#include <string>

#include "install_result.h"

// The installer's owning list of strings.
typedef std::list<std::string> StringList;

// Copy flags: bit 1 replaces an existing destination, bit 2 leaves every
// carriage return of the source out of the copy.
enum {
  COPY_OVERWRITE = 1,
  COPY_STRIP_CR = 2
};

// Called by the tree walk for every entry with (source path, destination
// path, copy flags); 0 lets the walk go on, anything else ends it.
typedef int (*WalkFunction)(const char* src, const char* dst, unsigned flags);

class InstallUtil {
 public:
  InstallUtil() = delete;

  // Copies one file through the shell ("cp -f", or "tr -d" with a carriage
  // return when flags has COPY_STRIP_CR). cp gets -T so that a directory
  // standing at the destination fails the copy instead of receiving the
  // file. Without COPY_OVERWRITE an existing destination is left alone
  // (result 0). 0 or RESULT_COPY_FAILED.
  static int copy_file(const char* src, const char* dst, unsigned flags);

  // Copies the tree under srcDir into dstPrefix (a directory path ending in
  // "/"), making subdirectories as it goes. 0 or RESULT_COPY_FAILED.
  static int xcopy(const char* srcDir, const char* dstPrefix, unsigned flags);

  // Pre-order walk of srcDir calling fn for every entry other than "." and
  // ".."; entries whose status query fails are skipped. 0,
  // RESULT_CANNOT_READ or the first nonzero result of fn.
  static int recursive_process(const char* srcDir, const char* dstPrefix,
                               WalkFunction fn, unsigned flags);

  // The walk function of xcopy: makes a missing directory (make_directory,
  // so one that a run at the same moment made first is no failure), copies
  // a file. 0, -1 (mkdir) or RESULT_COPY_FAILED.
  static int copy(const char* src, const char* dst, unsigned flags);

  // Appends the bare names of dir's non-directory entries to list, in the
  // directory's order. 0, or RESULT_CANNOT_READ with errno telling why.
  static int get_file_list(const char* dir, StringList& list);

  // Removes the directory entry; the system call's 0 or -1.
  static int delete_file(const char* path);

  // Makes a directory with mode 0766 (subject to the umask); 0 or -1.
  static int mkdir(const char* path);

  // mkdir, where a directory that another process made after the caller
  // looked counts as made: 0 when a directory stands at path, else -1 with
  // errno, EEXIST when something else stands there.
  static int make_directory(const char* path);

  // Adds the owner-write bit to the path's mode; always 0.
  static int removeReadOnly(const char* path);

  // "/tmp/" when it is a directory, else "./".
  static std::string get_tmp_path();

  // The process id in decimal.
  static std::string get_pid();

  // The local host name, or empty (with an error trace) on failure.
  static std::string get_hostname();

  // The text in double quotes when it holds white space, else unchanged;
  // empty for a null text. Nothing inside is escaped.
  static std::string quote_str(const char* text);

  // Splits text at its first "=" into key and value, each trimmed of blanks
  // at both ends. 0 when the key is not empty, else -1.
  static int get_key_val(const char* text, std::string& key,
                         std::string& value);

  // The text without blanks (byte 32 only) at either end.
  static std::string trim_blanks(const std::string& text);

  // True when the text holds a carriage return or a line feed: such a text
  // would stand as more than one line in a file of lines.
  static bool holds_line_end(const std::string& text);
  // The text as one line of a message: a carriage return, a line feed and a
  // backslash written as \r, \n and \\; any other text as it stands.
  static std::string one_line(const std::string& text);

  // Beyond the file operations, for every part that builds a shell command:

  // The text in the shell's single-quote form: enclosed in single quotes,
  // each single quote inside written as '\''.
  static std::string shell_quote(const std::string& text);

  // Flushes standard output and standard error, then runs the command line
  // through the shell and returns the raw status of system(): 0 only when
  // the shell started and the command exited with 0.
  static int run_command(const std::string& command);

  // The exit status a raw status of system() stands for: the exit code when
  // the shell ended normally, -1 when it could not be run, else the nonzero
  // raw status.
  static int decode_status(int status);
};

#endif  // INSTALLER_INSTALL_UTIL_H
