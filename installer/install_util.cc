#include "install_util.h"
