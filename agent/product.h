// The agent's product identity, taken from the name it was started under:
// three product characters and three version characters, optionally
// followed by ".exe".
#ifndef AGENT_PRODUCT_H
#define AGENT_PRODUCT_H

// argv[0] as the base services leave it, and its base name (inside it).
extern char* execName;
extern char* baseExecName;
// The three product characters upper-cased (4-byte heap buffer).
extern char* productCode;
// The same three characters in the case they were typed.
extern char lowerProductCode[10];
// The three version characters, and "0%c.0%c.0%c" of them.
extern char registryVersion[4];
extern char productVersion[9];
// argc and argv handed to the framework's main loop.
extern int qjmmainArgc;
extern char** qjmmainArgv;

// Derives the identity globals from execName: 0 when the name is accepted,
// 1 when it is not (or an allocation fails).
unsigned long setupProduct();

#endif  // AGENT_PRODUCT_H
