/*
 * Prints errors as JSON and kinds by name, where argument-dependent lookup finds them.
 */
#include "testing/matchers.h"

namespace zv::core {

void PrintTo(const Error& e, std::ostream* os) { *os << e.to_json(); }
void PrintTo(ErrorKind k, std::ostream* os) { *os << error_kind_name(k); }

}  // namespace zv::core
