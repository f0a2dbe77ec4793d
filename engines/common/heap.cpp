/*
 * Asks the C library to release its free heap pages, keeping no extra room at the top.
 */
#include "engines/common/heap.h"

#include <malloc.h>

namespace zv::engines::common {

void return_freed_memory() { malloc_trim(0); }

}  // namespace zv::engines::common
