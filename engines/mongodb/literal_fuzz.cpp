// Literal parser property: never crashes on any text, and whatever it accepts
// the printer writes, in both layouts, as text that it accepts again. The same
// text is read as a shell statement and translated: no crash, and every
// statement error points inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "engines/mongodb/literal.h"
#include "engines/mongodb/shell.h"
#include "engines/mongodb/shell_printer.h"
#include "engines/mongodb/translate.h"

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
  auto statement = parse_shell_statement(text);
  if (!statement) {
    if (!statement.error().position || *statement.error().position > size + 1) std::abort();
  } else if (const auto* call = std::get_if<DbCall>(&*statement)) {
    for (bool editor : {true, false}) {
      auto cmd = translate_shell_statement(
          *call, "shop", editor ? "zorvantis-fuzz" : "zorvantis-read", editor, editor ? 30000 : 0);
      if (cmd && cmd->command == nullptr) std::abort();
      if (!cmd && cmd.error().position) std::abort();
    }
  } else if (const auto* show = std::get_if<ShowStatement>(&*statement)) {
    if (build_show_command(show->target, "shop").command == nullptr) std::abort();
  }
  return 0;
}
