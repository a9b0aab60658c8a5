// A file's text replaced whole on any file system: the file read through an
// open descriptor with its state and attributes, the last look that it
// still stands as read, a new file beside it with the owner, group,
// attributes and mode as read, flushed and renamed over it, else a write
// in place; a descriptor linked to a name and checked, and a folder forced
// to disk.
#ifndef INSTALLER_FILE_REPLACE_H
#define INSTALLER_FILE_REPLACE_H

#include <sys/stat.h>

#include <string>

#include "file_attributes.h"

enum FileRead { FILE_READ = 0, FILE_NOT_OPENED, FILE_READ_ERROR };

// Reads the file open as fd from its start to its end, whatever its offset.
// st is its state as fstat gives it before the first byte is read.
FileRead read_open_file(int fd, std::string& text, struct stat& st);

// Reads the whole file at path (read_open_file of a descriptor of its own).
FileRead read_whole_file(const std::string& path, std::string& text,
                         struct stat& st);

// A file's text as read through its open descriptor fd, with the state it
// had as the read began: its fstat, then its extended attributes.
struct FileAsRead {
  int fd = -1;
  struct stat state = {};
  FileAttributes attributes;
  std::string text;
};

// Fills read from the file open as read.fd: its state, then its extended
// attributes, then its whole text, so that a change made while they are
// read differs from what was read (still_as_read). FILE_READ or
// FILE_READ_ERROR.
FileRead read_held_file(FileAsRead& read);

// The last look: whether the name path still leads to the file read, and
// that file is as it was read. It compares the device and inode the name
// leads to; the size, mode, owner, group, link count and change time (to
// the nanosecond) of the file; its extended attributes, names and values,
// access lists included; and its bytes, read again, with the text. Each is
// compared on its own: where the file system's clock counts whole seconds,
// a chmod, chown, hard link, attribute or rewrite of the same size in the
// same second as the change before leaves the change time as it was.
//
// What it cannot see: a change made after it looked, in the instant before
// the rename or the write in place that follows it; and the empty instant
// of a rewrite in place. A program that truncates the file and then writes
// it through the descriptor it holds (a shell's `cat new > file`) leaves it
// empty in between, and nothing that takes no part in its writes can tell
// that from an empty file: a run that reads it then replaces an empty
// text, and the program's write lands in the file the rename replaced. So
// such a rewrite at the same moment as a run can lose the file's text; a
// program that writes a new file beside it and renames it over the file
// is always seen.
bool still_as_read(const std::string& path, const FileAsRead& read);

// Forces the directory at path to disk, so that a name made or renamed in
// it lasts. A directory we may not open for reading cannot be flushed, and
// counts as done, as does one on a file system that cannot flush
// directories (flush_fd); 0, or -1 with errno for a real fault.
int flush_directory(const std::string& path);

// Closes a descriptor at the end of its scope; closing it releases the
// lock it may hold.
struct ScopedFd {
  int fd = -1;
  ScopedFd() = default;
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd();
};

// Gives the file open as fd the further name `name`, linked from the
// descriptor itself (/proc/self/fd, AT_SYMLINK_FOLLOW), so that whatever
// stands at its private name `part` by now is never what gets the name;
// only without /proc is part's name linked. Either way the new name must
// then lead to this very file, a regular one, else it is removed again.
// 0, or -1 with errno (EEXIST: the name is taken; ESTALE: the name led to
// another file).
int link_open_file(int fd, const std::string& part, const std::string& name);

// Whether a link(2) was refused because the file system has no hard links
// (for two names in one folder, where EXDEV cannot arise).
bool links_unsupported(int error);

enum Replaced {
  REPLACED = 0,
  REPLACE_FAILED,
  REPLACE_IN_PLACE,
  REPLACE_CHANGED,      // the file changed since it was read: not replaced
  REPLACED_NOT_FLUSHED  // renamed, but its folder could not be forced to disk
};

// Replaces the regular file read, which path names (through any symbolic
// links), by a new file made exclusively beside it, flushed and renamed
// over it: whatever stops the run, the file then reads whole, old or new.
// The new file gets the owner, group, permission bits (plus the owner-write
// bit) and extended attributes of the state as read, and every decision
// below is taken from that state, so that the last look (still_as_read),
// right before the rename, vouches for all of them; when it fails,
// REPLACE_CHANGED. REPLACE_IN_PLACE, with nothing changed, where a rename
// would lose what a copy in place keeps or cannot be made: the directory
// is closed to us, the file is writable and has other hard links or an
// owner, group or attribute we cannot give, or the rename itself fails (a
// file mounted over its name gives EBUSY). A file we may not write cannot
// be written in place: it is replaced, owned by us where its owner cannot
// be given, with its group where we may give that, and readable to us, as
// a copy that makes it anew would leave it. REPLACE_FAILED and
// REPLACE_CHANGED leave the file untouched and nothing beside it. folder is
// the folder the rename changed, named by REPLACED_NOT_FLUSHED.
Replaced replace_by_rename(const std::string& path, const FileAsRead& old,
                           const std::string& text, std::string& folder);

// Writes text over the file that path leads to, through its name and any
// symbolic links, never replacing a link or the file itself: a file that
// cannot be opened for writing stays exactly as it was. The file gains the
// owner-write bit, as every installed file does. 0 or -1.
int write_in_place(const std::string& path, const std::string& text);

#endif  // INSTALLER_FILE_REPLACE_H
