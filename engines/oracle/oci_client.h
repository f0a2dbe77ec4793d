#pragma once

#include <memory>
#include <string>

#include "engines/oracle/client.h"

namespace zv::engines::oracle {

/// Loads the OCI client library at `library_path` (a file path; empty asks
/// the loader's default search for "libclntsh.so") and creates its one
/// environment (threaded, AL32UTF8 for both character sets). Every call the
/// engine makes must resolve: a missing one fails the load naming it. A
/// failure is a layer error whose message starts with "DPI-1047: " and
/// carries the loader's text. Thread-safe; the library stays loaded for the
/// rest of the process.
DbResult<std::shared_ptr<Client>> load_oci_client(const std::string& library_path);

}  // namespace zv::engines::oracle
