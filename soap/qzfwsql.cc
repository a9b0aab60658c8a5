// Fills the start block that the SOAP server library reads.
#include "qzfwsql.h"

#include <cstring>

static_assert(sizeof(QZF_StartBlock) == 112, "the start block is 112 bytes");

void fillStartBlock(QZF_StartBlock* block, int argc, char** argv) {
  memset(block, 0, sizeof *block);
  block->count = argc > 0 ? argc - 1 : 0;
  for (int i = 0; i < block->count && i < 3; ++i)
    strncpy(block->field[i], argv[i + 1], sizeof block->field[i]);
}
