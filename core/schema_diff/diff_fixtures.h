/*
 * Builds DiffTable values for tests by chained calls. The Table constructor sets the object
 * reference, the builder methods then change the one DiffTable held inside and return the same
 * Table, and the result is taken by copy through the implicit conversion or by reference through
 * get. Order matters where a method reads the object: pk derives a name from it and fk copies it
 * whole.
 */
#pragma once

// Small table builders for the schema diff tests.

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/schema_diff/builder.h"
#include "core/schema_diff/descriptions.h"

namespace zv::core {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// SchemaDiffItem; a failed comparison then prints the fields.
inline void PrintTo(const SchemaDiffItem& i, std::ostream* os) {
  *os << "{" << i.table << ", " << i.kind << ", " << i.name << ", " << diff_change_name(i.change) << ", "
      << i.detail << "}";
}

}  // namespace zv::core

namespace zv::core::diff_testing {

inline ObjectRef table_ref(std::string name, std::optional<std::string> schema = "s",
                           std::string database = "d") {
  // Passing std::nullopt as the schema yields a reference without one, which is distinct from an
  // empty string.
  return ObjectRef{ObjectKind::table, std::move(database), std::move(schema), std::move(name),
                   std::nullopt};
}

/// A table of schema `s` in database `d` unless placed elsewhere.
class Table {
 public:
  explicit Table(std::string name, std::optional<std::string> schema = "s", std::string database = "d") {
    t_.structure.object = table_ref(std::move(name), std::move(schema), std::move(database));
  }

  // Columns keep the order of the calls, and a repeated name is appended again rather than
  // replaced.
  Table& col(std::string name, std::string type, bool nullable = true,
             std::optional<std::string> def = std::nullopt, bool identity = false,
             std::optional<std::string> comment = std::nullopt) {
    ColumnInfo c;
    c.name = std::move(name);
    c.data_type = std::move(type);
    c.nullable = nullable;
    c.default_value = std::move(def);
    c.identity = identity;
    c.comment = std::move(comment);
    t_.structure.columns.push_back(std::move(c));
    return *this;
  }

  /// A primary key constraint and its index.
  Table& pk(std::vector<std::string> columns) {
    // For a table named users this gives users_pkey, shared by the constraint and the index.
    const std::string name = t_.structure.object.name + "_pkey";
    t_.structure.constraints.push_back({ConstraintKind::primary_key, name, "PRIMARY KEY"});
    IndexInfo ix;
    ix.name = name;
    ix.unique = true;
    ix.primary = true;
    ix.columns = std::move(columns);
    t_.structure.indexes.push_back(std::move(ix));
    return *this;
  }

  Table& index(std::string name, std::vector<std::string> columns, bool unique = false, bool plain = true) {
    IndexInfo ix;
    ix.name = std::move(name);
    ix.unique = unique;
    ix.columns = std::move(columns);
    ix.plain = plain;
    t_.structure.indexes.push_back(std::move(ix));
    return *this;
  }

  /// A unique constraint with its backing index of the same name.
  Table& unique(std::string name, std::vector<std::string> columns) {
    // Copies the name, because the next statement moves it.
    t_.structure.constraints.push_back({ConstraintKind::unique, name, "UNIQUE"});
    return index(std::move(name), std::move(columns), true);
  }

  Table& constraint(ConstraintKind kind, std::string name, std::string definition) {
    t_.structure.constraints.push_back({kind, std::move(name), std::move(definition)});
    return *this;
  }

  Table& check(std::string name, std::string definition) {
    return constraint(ConstraintKind::check, std::move(name), std::move(definition));
  }

  // on_delete comes before on_update and both have the same type, so swapped arguments still
  // compile. No index is added for the columns.
  Table& fk(std::string name, std::vector<std::string> columns, ObjectRef target,
            std::vector<std::string> target_columns, std::optional<std::string> on_delete = std::nullopt,
            std::optional<std::string> on_update = std::nullopt) {
    t_.structure.constraints.push_back({ConstraintKind::foreign_key, name, "FOREIGN KEY"});
    ForeignKey k;
    k.name = std::move(name);
    // A copy taken now: a later call to kind leaves this source with the earlier kind.
    k.source = t_.structure.object;
    k.columns = std::move(columns);
    k.target = std::move(target);
    k.target_columns = std::move(target_columns);
    k.on_update = std::move(on_update);
    k.on_delete = std::move(on_delete);
    t_.structure.foreign_keys.push_back(std::move(k));
    return *this;
  }

  Table& role(std::string column, KeyRoleKind role, bool descending = false) {
    t_.key_roles.push_back({std::move(column), role, descending});
    return *this;
  }

  Table& kind(ObjectKind kind) {
    t_.structure.object.kind = kind;
    return *this;
  }

  operator DiffTable() const { return t_; }
  // The reference is valid only while this Table lives, so do not keep it from a temporary chain.
  const DiffTable& get() const { return t_; }

 private:
  DiffTable t_;
};

}  // namespace zv::core::diff_testing
