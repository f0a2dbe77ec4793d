/*
 * Reads a Navicat connection export and appends one ImportedConnection per usable Connection
 * element to the batch. read_navicat_file loads, decodes and parses the file, then hands the XML
 * tree to read_navicat_connections, which can also be called with a tree already parsed. The first
 * step that fails ends the import, before anything has been added to the batch.
 */
#include "store/import/readers.h"

#include "core/profile/text.h"
#include "store/import/detect.h"
#include "store/import/engine_names.h"

namespace zv::store::import {
namespace {

// A missing attribute and a blank one both come back as an empty string, so callers need only one
// test for either.
std::string attr(const XmlNode& e, std::string_view name) {
  auto v = e.attribute(name);
  return v ? std::string(core::ptext::trim_unicode(*v)) : std::string();
}

// Only the value is lowered, so the word must be passed in lower case.
bool is_word(std::string_view value, std::string_view word) { return core::ptext::ascii_lower(value) == word; }

std::optional<std::string> path_attr(const XmlNode& e, std::string_view name, const std::string& home) {
  std::string v = attr(e, name);
  if (v.empty()) return std::nullopt;
  return expand_import_path(home, v, std::nullopt);
}

}  // namespace

core::Status read_navicat_connections(const XmlNode& document, const std::string& home, ImportBatch& batch) {
  // These pointers refer into the document, which has to stay unchanged while they are in use.
  std::vector<const XmlNode*> kept;
  for (const XmlNode* c : descendants_named(document.children, "Connection")) {
    if (!attr(*c, "ConnType").empty()) kept.push_back(c);
  }
  if (kept.empty()) return core::Error::invalid_input("This is not a Navicat connection export (.ncx).");
  for (const XmlNode* c : kept) {
    ImportedConnection r;
    r.driver = attr(*c, "ConnType");
    r.engine = engine_from_name(r.driver);
    r.name = attr(*c, "ConnectionName");
    r.host = attr(*c, "Host");
    r.port = port_from_text(attr(*c, "Port"));
    // File engines keep their location in DatabaseFileName, not in Database, and it is expanded as
    // a path against the home directory.
    const bool file = r.engine == core::EngineKind::sqlite || r.engine == core::EngineKind::duckdb;
    r.database = file ? expand_import_path(home, attr(*c, "DatabaseFileName"), std::nullopt) : attr(*c, "Database");
    r.username = attr(*c, "UserName");
    if (is_word(attr(*c, "SSH"), "true")) {
      // Declared outside the inner block because the string_view passed to build_ssh_hop points
      // into it. Any method other than password, a missing one included, makes the key path count.
      std::optional<std::string> key;
      if (!is_word(attr(*c, "SSH_AuthenMethod"), "password")) {
        key = resolve_ssh_key_path(home, attr(*c, "SSH_PrivateKey"), std::nullopt);
      }
      r.ssh = build_ssh_hop(attr(*c, "SSH_Host"), port_from_text(attr(*c, "SSH_Port")), attr(*c, "SSH_UserName"),
                            key ? std::optional<std::string_view>(*key) : std::nullopt, false);
    }
    if (is_word(attr(*c, "SSL"), "true")) {
      // With SSL switched on, a missing or unknown mode becomes require, so the connection does
      // not lose its encryption setting. With SSL off, the mode and the certificate paths stay
      // unset.
      r.ssl_mode = core::ssl_mode_from_alias(attr(*c, "SSL_PGSSLMode")).value_or(core::SslMode::require);
      r.ca_file = path_attr(*c, "SSL_CACert", home);
      r.client_cert_file = path_attr(*c, "SSL_ClientCert", home);
      r.client_key_file = path_attr(*c, "SSL_ClientKey", home);
    }
    batch.connections.push_back(std::move(r));
  }
  return core::ok();
}

core::Status read_navicat_file(const std::string& path, const std::string& home, ImportBatch& batch) {
  ZV_ASSIGN_OR_RETURN(std::string bytes, read_source_file(path));
  ZV_ASSIGN_OR_RETURN(std::string text, decode_utf8_text(std::move(bytes)));
  ZV_ASSIGN_OR_RETURN(XmlNode document, parse_xml(text));
  return read_navicat_connections(document, home, batch);
}

}  // namespace zv::store::import
