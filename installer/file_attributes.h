// Extended attributes (access lists, security labels, user attributes)
// carried from a file to the new file that replaces it.
#ifndef INSTALLER_FILE_ATTRIBUTES_H
#define INSTALLER_FILE_ATTRIBUTES_H

// Gives the open file fd every extended attribute that the open file from
// has, with its value, and takes from fd those that from lacks (an access list
// inherited from the directory, say). A value fd already holds is not set
// again, so a label that every new file gets asks for no right to relabel.
// 0 when fd ends with exactly from's attributes; -1 with errno when one
// could not be read, given or taken away. A file system without extended
// attributes counts as one where both files have none.
int copy_attributes(int from, int fd);

#endif  // INSTALLER_FILE_ATTRIBUTES_H
