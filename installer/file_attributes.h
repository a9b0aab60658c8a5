// Extended attributes (access lists, security labels, user attributes) of
// a file as read, and given to the new file that replaces it.
#ifndef INSTALLER_FILE_ATTRIBUTES_H
#define INSTALLER_FILE_ATTRIBUTES_H

#include <map>
#include <string>

// A file's extended attributes: name to value.
typedef std::map<std::string, std::string> FileAttributes;

// Reads every extended attribute that the open file fd lists, with its
// value; one taken away between the list and its read is left out. A file
// system without extended attributes gives none. 0, or -1 with errno.
int read_attributes(int fd, FileAttributes& attributes);

// Gives the open file fd exactly `wanted`: sets each attribute it lacks or
// holds with another value, and takes away those wanted lacks (an access
// list inherited from the directory, say). A value fd already holds is not
// set again, so a label that every new file gets asks for no right to
// relabel. 0, or -1 with errno when one could not be read, given or taken
// away. A file system without extended attributes counts as one where fd
// has none.
int give_attributes(int fd, const FileAttributes& wanted);

#endif  // INSTALLER_FILE_ATTRIBUTES_H
