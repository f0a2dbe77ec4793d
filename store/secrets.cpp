/*
 * Builds the `keychain` error that names the failing backend before its description.
 */
#include "store/secrets.h"

#include <fmt/format.h>

namespace zv::store {

core::Error keychain_error(std::string_view backend, std::string_view description) {
  return core::Error::keychain(fmt::format("{} error: {}", backend, description));
}

}  // namespace zv::store
