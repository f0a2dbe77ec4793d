// Literal parser property: never crashes on any text, and whatever it accepts
// the printer writes, in both layouts, as text that it accepts again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engines/mongodb/literal.h"
#include "engines/mongodb/shell_printer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv::engines::mongodb;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = parse_literal(text);
  if (v) {
    for (bool pretty : {false, true}) {
      std::string out;
      write_shell_value(out, v->get(), pretty, 0);
      if (!parse_literal(out)) std::abort();
    }
  } else if (!v.error().position || *v.error().position > size + 1) {
    std::abort();
  }
  auto doc = parse_document_argument(text, "filter");
  if (doc) {
    std::string out;
    write_shell_document(out, **doc, true, 0);
    if (!parse_document_argument(out, "filter")) std::abort();
  }
  return 0;
}
