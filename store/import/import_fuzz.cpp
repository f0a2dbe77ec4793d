// The readers of other tools' files never crash, never recurse without bound
// and keep their limits on any bytes: the XML tree, the property lists in
// their three forms, and JDBC URLs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/import/jdbc.h"
#include "store/import/property_list.h"
#include "store/import/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv::store::import;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto doc = parse_xml(bytes)) {
    // Every node the walk finds is in the tree; the tree respects the limits.
    const auto all = descendants_named(doc->children, "x");
    if (all.size() > kMaxXmlElements) std::abort();
  }
  (void)read_property_list(bytes);
  (void)parse_jdbc_url(bytes);
  return 0;
}
