// The installer's one object, its dictionary of strings and the job's steps.
//
// Installer610 holds the paths of the run, the monitoring server's settings
// read from "vjxenv", the option values, the settings for ZVJENV and the path
// symbols; every step of the job is one of its member operations.
//
// Results are those of install_result.h, and the system's error number when
// the server configuration file cannot be opened.
#ifndef INSTALLER_INSTALLER_H
#define INSTALLER_INSTALLER_H

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "install_result.h"
#include "install_util.h"

// Dictionary from string key to string value. Keys compare as exact byte
// strings; a key occurs at most once; the dictionary owns its keys and values.
// Visiting order is the hash order, neither insertion order nor sorted.
class StringDict {
 public:
  typedef std::unordered_map<std::string, std::string> Map;
  typedef Map::const_iterator const_iterator;

  StringDict();

  // Takes the pair when the key is absent and returns true; when the key is
  // present its entry stays, the pair is not taken and the result is false.
  bool insert(const std::string& key, const std::string& value);
  // The value of key, or null. The pointer is valid until the entry goes.
  const std::string* find(const std::string& key) const;
  // False when key had no entry.
  bool remove(const std::string& key);
  void clear();
  std::size_t entries() const { return map_.size(); }
  bool isEmpty() const { return map_.empty(); }

  // Visit every entry: for (const auto& kv : dict) ... (kv.first, kv.second).
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }

 private:
  Map map_;
};

// The kinds of step, each run by the member of Installer610 it names.
enum StepKind {
  KIND_COPY = 1,
  KIND_RECURSIVE_COPY = 2,
  KIND_UPDATE_ZVJENV = 3,
  KIND_SEED = 4
};

// Whether seeding takes a file name of the image's SQL folder, and if not,
// which test left it out.
enum SeedChoice {
  SEED_TAKEN = 0,
  SEED_SKIP_DEL = 1,     // holds "_del" (any letter case)
  SEED_SKIP_NOT_SQL = 2  // does not end in ".sql" (any letter case)
};

// One step of the installer's job.
class SimpleCommand {
 public:
  // A null text leaves that string empty.
  SimpleCommand(int kind, const char* src, const char* dst, const char* flags);

  int32_t kind;       // a StepKind; a step of another kind runs nothing
  std::string src;    // source path pattern (ZVJENV update: its directory)
  std::string dst;    // destination path pattern; empty for the ZVJENV update
  std::string flags;  // flag letters "O" and "T", read by recursive copy only
};

// The job list: owns its steps, in the order they were appended.
typedef std::list<std::unique_ptr<SimpleCommand>> CommandList;

class Installer610 {
 public:
  Installer610();
  virtual ~Installer610();

  // Stores the image root and the installation directory, reads the server
  // configuration, takes the temporary directory and the local host name,
  // and defines the four path symbols. 0, or the error number of read_config.
  int init(const std::string& src, const std::string& home);

  // Reads home + "/config/.ConfigData/vjxenv". 0, or the system's error
  // number when the file cannot be opened (no field is changed then).
  int read_config(const std::string& home);

  // The reading of read_config on an open stream (the caller closes it):
  // fills hvn_name, binarch, protocol, port, hostname and xqv_families.
  // Always 0.
  int read_config_stream(FILE* fp);

  // Path symbols. find_symbol: 0 and value set when defined, else -1 (value
  // untouched). add_path_symbol drops one trailing "/" of the value;
  // add_symbol stores it whole; both return -1 for a null argument, else 0,
  // and a name defined before keeps its first value.
  int find_symbol(const char* name, std::string& value);
  int add_path_symbol(const char* name, const char* value);
  int add_symbol(const char* name, const char* value);
  // Appends the expansion of the pattern "in" (references "${NAME}") to out.
  // 0 when the whole pattern expanded, else -1.
  int resolve(const std::string& in, std::string& out);

  // Copy steps: copy the plain files of one directory (flags 3),
  // recursive_copy a whole tree with flags from the letters "O" and "T".
  // 0, RESULT_BAD_ARGUMENT or RESULT_COPY_FAILED.
  int copy(const std::string& src, const std::string& dst);
  int recursive_copy(const std::string& src, const std::string& dst,
                     const std::string& flags);

  // Copies srcDir/fileName into baseDir/.archive (made when missing; one that
  // another run made meanwhile is used) and never over a file there. The name
  // is fileName_<s>, s the seconds since 1901 (modulo 2^32) as the backup
  // starts; when that name is taken (an earlier backup in the same second, or
  // any other entry), fileName_<s>_<n> with the smallest n from 1 up that is
  // free. Each name is created exclusively, so two runs at once never share
  // one, and sorting by s, then by n (none before 1), gives the order in which
  // the backups were made. The text is written through the descriptor of a
  // private file "." + fileName + ".part<random>" beside the backups, never
  // through a name, so no link planted there is followed; the file is flushed
  // and given its name by a hard link made from the descriptor itself
  // (/proc/self/fd; by the private name only without /proc), then the private
  // name goes. The backup name must then lead to that very file, else it is
  // removed and the backup fails: a file that lost its private name to someone
  // else's link cannot be named. So a name beginning with fileName + "_"
  // always holds a whole copy, whatever stops the run; a run killed midway may
  // leave only a private file. On a file system without hard links the name is
  // created exclusively and written through its descriptor, and a failed write
  // removes it. 0 with the name made in *made (when given), or
  // RESULT_BACKUP_FAILED for every failure.
  int make_backup(const char* srcDir, const char* fileName,
                  const char* baseDir, std::string* made = nullptr);
  // make_backup of a text that the caller read of srcDir/fileName (under
  // its lock) and is about to replace, with the permission bits mode that
  // the file had then: the backup holds that very text, whatever the file
  // holds by now, and gets the mode a backup of it by name would get.
  int make_backup(const char* srcDir, const char* fileName,
                  const char* baseDir, const std::string& text, mode_t mode,
                  std::string* made = nullptr);

  // Stores one "-c key=value" setting in vars (key upper-cased); a key or
  // value holding a carriage return or a line feed is refused. 0 or
  // RESULT_BAD_ARGUMENT.
  int addVar(const char* text);
  // The ZVJENV update step for the directory pattern. The run holds an
  // exclusive flock(2) on the file ZVJENV leads to (through symbolic links)
  // from before it reads ZVJENV until the new text is in place, so that runs
  // at once take turns and each keeps what the one before wrote; a name that a
  // rename moved to another file meanwhile is locked anew. There is no lock
  // file. The lock is taken through a descriptor opened for reading (for
  // writing only where NFS refuses a reader the lock), so a run that changes
  // nothing writes nothing. Right before the replacement, ZVJENV must still
  // stand as it was read (still_as_read: the file the name leads to, its
  // size, mode, owner, group, link count, change time, extended attributes
  // and bytes): a program that takes no lock (an editor, a shell's ">>", a
  // chmod, a hard link) may have changed it. Else nothing is replaced, the
  // pass's backup is removed, and the update starts again from the lock
  // after a wait without it, so that the new text keeps that change. The
  // waits grow from 10 ms to half a second, so that a run rides out changes
  // that go on for seconds: only a pass that meets a change 15 seconds or
  // more after the first pass began gives up, with "Error: <ZVJENV> kept
  // changing during the update: left as it is" and RESULT_COPY_FAILED: 15
  // seconds, one wait and one pass after it began (and what it waited for
  // the lock), so about 16 seconds in all. A run thus leaves one backup, of the text it replaced, and none
  // when it changed nothing or gave up. A lock not released within
  // a minute fails the step with "Error: Can't lock <ZVJENV>" and
  // RESULT_COPY_FAILED, ZVJENV untouched; where the file system offers no
  // locks the run goes on without one and traces it. A changed ZVJENV is
  // backed up (the text read under the lock, the text that is replaced),
  // then replaced by a rename of a new file beside the file it
  // names (a link stays a link) that has its owner, group, extended attributes
  // and mode, and which reads whole, old or new, whatever stops the run; where
  // the owner cannot be given the group still is when it can be. A folder that
  // cannot be forced to disk after the rename fails the step with "Error:
  // Can't flush <folder>: the new text of ZVJENV is in place but may not last"
  // and RESULT_COPY_FAILED. Where a rename cannot keep what a write in place
  // keeps (the directory closed to the installer, or a writable ZVJENV with
  // other hard links or an owner, group or attribute the installer cannot
  // give) or fails (a file mounted over ZVJENV), the text is written in place
  // through ZVJENV's name, which never replaces a link or a file that cannot
  // be written, and a failed write puts the backup's text back. 0,
  // RESULT_BAD_ARGUMENT, RESULT_COPY_FAILED, RESULT_CANNOT_READ,
  // RESULT_CANNOT_CREATE or RESULT_BACKUP_FAILED.
  int update_zvjenv(const std::string& pattern);
  // Appends the modules of module_name to one VZQ_RUN line. 1 with the new
  // line (ending in a line feed) in output, or 0 with output = line.
  int update_vzq_run(const std::string& line, std::string& output);

  // The seeding step and the seeding of one file. seed: 0,
  // RESULT_BAD_ARGUMENT, RESULT_CANNOT_READ, or the first negative result of
  // seed_single_file (RESULT_SEED_FAILED or RESULT_CANNOT_CREATE).
  int seed(const std::string& src, const std::string& dst);
  int seed_single_file(const std::string& dir, const std::string& name);
  // The SeedChoice for name: the "_del" test first, then the ".sql" ending.
  static SeedChoice seed_choice(const std::string& name);
  // What the seeding step would refuse in its source folder (pattern src),
  // looked at before any step runs: the folder must be listable, and no name
  // there that seeding takes may hold a line end. 0, or after one error line
  // the result the step would end with: RESULT_BAD_ARGUMENT,
  // RESULT_CANNOT_READ or RESULT_SEED_FAILED.
  int check_seed_source(const std::string& src);

  // Builds the job from the fixed table, runs it and destroys it. With
  // seeding on, check_seed_source runs first: a refusal runs no step.
  int go();
  // Runs the steps in order; the first negative result, or 0.
  int process_commands(CommandList& list);

  std::string home_path;     // installation directory, ending in "/"
  std::string xqv_families;  // XQV_FAMILIES setting for the seeding tool
  std::string src_path;      // root of the installation image, ending in "/"
  std::string tmp_path;      // "/tmp/" or "./"
  std::string protocol;      // NETWORKPROTOCOL
  std::string port;          // port chosen by the protocol
  std::string hostname;      // after init: the local host name
  std::string hvn_name;      // first record name that is not "default"
  std::string binarch;       // BINARCH
  std::string module_name;   // "-m": modules separated by ";"
  std::string log_dir;       // "-o": log directory of the inner run
  int32_t do_seed;           // 0 after "-e"
  int32_t do_copy;           // 0 after "-s"
  StringDict vars;           // settings for ZVJENV: upper-cased key to value
  StringDict symbols;        // path symbols: name to value
};

#endif  // INSTALLER_INSTALLER_H
