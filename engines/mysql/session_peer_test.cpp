#include "engines/mysql/test_support.h"
