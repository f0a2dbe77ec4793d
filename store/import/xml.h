#pragma once

// A small element tree of another tool's XML file, read in one pass with two
// limits that bound what a damaged or hostile file can make it hold. Nothing
// recurses: the builder and the walk keep explicit stacks.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace zv::store::import {

/// At most this many elements open at once (the outermost is depth 1).
inline constexpr std::size_t kMaxXmlDepth = 64;
/// At most this many elements in a file, start and empty tags together.
inline constexpr std::size_t kMaxXmlElements = 200'000;

struct XmlNode {
  /// The local name: everything up to and including the first ':' dropped.
  std::string name;
  /// Local names and normalised values, in document order; unreadable
  /// attributes left out, a value with an unknown reference empty.
  std::vector<std::pair<std::string, std::string>> attributes;
  /// All character data directly inside, untrimmed, line ends normalised.
  std::string text;
  std::vector<XmlNode> children;

  /// The first attribute of that name, or nullopt.
  std::optional<std::string_view> attribute(std::string_view name) const;
};

/// The document node (empty name; its children are the top-level elements),
/// or invalid_input "The file is not valid XML." / "The XML file is nested
/// too deeply or is too large.". A leading byte-order mark is skipped.
core::Result<XmlNode> parse_xml(std::string_view text);

/// Every node among `nodes` and their descendants named `name` exactly, in
/// document order (a node before its children).
std::vector<const XmlNode*> descendants_named(std::span<const XmlNode> nodes, std::string_view name);

/// Of the first node named `name`: its text trimmed when not empty, else its
/// `value` attribute trimmed when not empty, else nullopt.
std::optional<std::string> child_value(std::span<const XmlNode> nodes, std::string_view name);

}  // namespace zv::store::import
