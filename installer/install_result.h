// Results of the installer's steps, utilities and runs. 0 is success or
// nothing to do; a run ends with its result as exit status, so -5 exits
// with 251.
#ifndef INSTALLER_INSTALL_RESULT_H
#define INSTALLER_INSTALL_RESULT_H

enum InstallResult {
  RESULT_BAD_ARGUMENT = -1,   // an empty or unexpandable path pattern, or a
                              // refused "-c" setting
  RESULT_USAGE = -2,          // a bad command line or a refused option
  RESULT_COPY_FAILED = -5,
  RESULT_SEED_FAILED = -6,    // the seeding tool did not end with 0
  RESULT_CANNOT_READ = -7,    // a file or directory cannot be opened for
                              // reading
  RESULT_CANNOT_CREATE = -8,  // a file cannot be created or written
  RESULT_BACKUP_FAILED = -9
};

#endif  // INSTALLER_INSTALL_RESULT_H
