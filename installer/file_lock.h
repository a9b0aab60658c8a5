// Exclusive advisory locks on the file that a name leads to, so that
// installer runs that change one file take turns; the lock is flock(2) on
// the file itself, so no lock file exists and a crashed run holds nothing.
#ifndef INSTALLER_FILE_LOCK_H
#define INSTALLER_FILE_LOCK_H

#include <functional>
#include <string>

enum NamedLock {
  NAMED_LOCK_TAKEN = 0,    // fd holds the lock and the name leads to its file
  NAMED_LOCK_NOT_OFFERED,  // fd is open without a lock: the file system has
                           // none (ENOLCK, EOPNOTSUPP, or EBADF on NFS for a
                           // file we may only read; errno says which)
  NAMED_LOCK_NOT_OPENED,   // the name could not be opened (errno says why)
  NAMED_LOCK_TIMED_OUT,    // another holder kept it past the bound
  NAMED_LOCK_FAILED        // flock failed otherwise (errno says why)
};

// Opens the file that path leads to, through symbolic links, for reading,
// and takes an exclusive flock on it; only where the file system refuses
// that lock to a reader (NFS, with EBADF) is the file opened for reading and
// writing to lock it, so that taking the lock never counts as a write. A name that a
// rename has meanwhile moved to another file is opened and locked anew, so
// the lock taken is always on the file the name leads to. Waits at most
// waitMs in all; onWait, when set, is called once when the lock is first
// found held by another. fd is the open descriptor (closing it releases the
// lock) for TAKEN and NOT_OFFERED, else -1.
NamedLock lock_named_file(const std::string& path, int waitMs,
                          const std::function<void()>& onWait, int& fd);

#endif  // INSTALLER_FILE_LOCK_H
