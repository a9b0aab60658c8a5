// Option scanner of the installer: one option a word, then the operands.
#ifndef INSTALLER_GET_OPT_H
#define INSTALLER_GET_OPT_H

// Scans argv for the letters of an option string ("c:efh:m:o:sv:V"); a
// letter followed by ":" takes an argument, either the rest of its word or
// the next word. It borrows argc, argv and the option string; owns nothing.
class GetOpt {
 public:
  GetOpt(int argc, char** argv, const char* optstring);

  // The next option letter; '?' for a letter outside the option string (a
  // lone "-" and ':' included) or an option whose argument is missing; 0
  // when the options end (optind then stands on the first operand, or past
  // a word beginning with "--").
  char next();

  char* optarg;  // argument of the option just returned, else null
  int optind;    // index of the next word to scan; 1 after construction
  int argc;
  char** argv;
  const char* optstring;
};

#endif  // INSTALLER_GET_OPT_H
