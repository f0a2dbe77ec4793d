#pragma once

// The explorer's view of a MongoDB deployment: databases at the root, their
// collections and views below (collections with estimated counts, views
// naming their source), the name search across databases and the view links.
// The pure pieces are here; the session operations live in catalog.cpp.

#include <bson/bson.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zv::engines::mongodb {

/// Collections whose counts the tree reads, and how many counts or listings
/// run at once (also never more than the session's clients).
inline constexpr std::size_t kMaxCountedCollections = 200;
inline constexpr std::size_t kCatalogFanOut = 16;

/// The text with a backslash before each of \ ^ $ . | ? * + ( ) [ ] { }, so
/// that a regular expression matches it literally.
std::string escape_regex_pattern(std::string_view text);

/// The database names of a listDatabases reply (string `name`s of document
/// elements), with `connection_database` added when missing, sorted by bytes.
std::vector<std::string> database_names(const bson_t& reply, std::string_view connection_database);

}  // namespace zv::engines::mongodb
