/*
 * Converts connection settings and the records nested in them between JSON and C++ values. A
 * reader fills a local record and moves it into the caller's only when everything was accepted, so
 * a refused input leaves the caller's value as it was. Tagged records are read in two steps, the
 * tag first and then the members that its choice calls for, and their writers put out the same
 * tags and members. The names of choices are kept in tables whose positions are the enum values.
 * The connection record has no password member; ImportSecrets and PasswordChange are read as
 * records of their own.
 */
#include "core/profile/conn_config.h"

#include <array>
#include <span>
#include <unordered_map>
#include <utility>

#include "core/json/members.h"
#include "core/json/read.h"
#include "core/profile/record.h"

namespace zv::core {
namespace {

using json::FieldSpec;
using json::Read;
using json::Value;

// The position in each of these tables is the numeric value of the enum: the readers cast the
// index of the matched name to the enum, and the writers use the enum as the index. Reordering a
// table or its enum alone would silently change the meaning of texts already written.
constexpr std::array<std::string_view, 5> kSslModeNames = {"disable", "prefer", "require",
                                                           "verify-ca", "verify-full"};
constexpr std::array<std::string_view, 4> kEnvironmentNames = {"Local", "Development", "Staging",
                                                               "Production"};
constexpr std::array<std::string_view, 3> kSshAuthNames = {"password", "private_key", "agent"};
constexpr std::array<std::string_view, 4> kAuthNames = {"password", "aws_iam", "azure_ad",
                                                        "gcp_iam"};
constexpr std::array<std::string_view, 3> kActionNames = {"keep", "set", "clear"};


// The members of a tagged record sit beside the tag; they are read as a plain
// object that passes over the tag. Their refusals stand where the whole object
// ends, because that is where the tag is known and the members get read.
Read<void> read_variant(const Value& v, std::string_view tag, std::string_view type_name,
                        std::initializer_list<FieldSpec> fields) {
  json::StructOptions opts{.allow_array = false, .skip_key = tag};
  auto r = read_record(v, type_name, fields, opts);
  if (!r) {
    json::JsonError e = std::move(r).error();
    // A value without a known end keeps the offset that the record reader gave.
    if (v.end_offset() != json::kNoOffset) e.offset = v.end_offset();
    return std::unexpected(std::move(e));
  }
  return {};
}

Read<void> read_properties(const Value& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
  std::map<std::string, std::string> tmp;
  for (const json::Member& m : v.members()) {
    auto s = json::read_string(m.value);
    if (!s) return std::unexpected(std::move(s).error());
    // A repeated key is no error here: the later value wins.
    tmp.insert_or_assign(m.key, std::move(*s));
  }
  out = std::move(tmp);
  return {};
}

}  // namespace

std::string_view environment_name(Environment e) {
  return kEnvironmentNames[static_cast<std::size_t>(e)];
}

// Lists the jumps first, in their order, and the final host last; two jumps give three pointers,
// no jumps just the host. The pointers refer into this tunnel, so they hold only while it lives
// and `jumps` is not changed.
std::vector<const SshHop*> SshTunnel::hops() const {
  std::vector<const SshHop*> out;
  out.reserve(jumps.size() + 1);
  for (const SshHop& j : jumps) out.push_back(&j);
  out.push_back(&host);
  return out;
}

// Starts from PostgreSQL on this machine with full certificate checking; fields not set here keep
// what ConnConfig itself gives them.
ConnConfig connection_config_default() {
  ConnConfig c;
  c.engine = EngineKind::postgres;
  c.host = "localhost";
  c.port = 5432;
  c.ssl_mode = SslMode::verify_full;
  c.connect_timeout_secs = kDefaultConnectTimeoutSecs;
  return c;
}

// ---- readers ----------------------------------------------------------------

Read<void> read_json(const Value& v, EngineKind& out) {
  // The engine names come from a shared list, whose order must follow EngineKind because the index
  // is cast.
  auto r = json::read_name_strict(v, engine_kind_names());
  if (!r) return std::unexpected(std::move(r).error());
  out = static_cast<EngineKind>(*r);
  return {};
}

Read<void> read_json(const Value& v, SslMode& out) {
  auto r = json::read_name_strict(v, kSslModeNames);
  if (!r) return std::unexpected(std::move(r).error());
  out = static_cast<SslMode>(*r);
  return {};
}

Read<void> read_json(const Value& v, Environment& out) {
  auto r = json::read_name_strict(v, kEnvironmentNames);
  if (!r) return std::unexpected(std::move(r).error());
  out = static_cast<Environment>(*r);
  return {};
}

Read<void> read_json(const Value& v, TlsFiles& out) {
  TlsFiles t;
  auto r = read_record(v, "TlsFiles",
                             {json::field("ca_file", t.ca_file),
                              json::field("client_cert_file", t.client_cert_file),
                              json::field("client_key_file", t.client_key_file)});
  if (!r) return r;
  out = std::move(t);
  return {};
}

Read<void> read_json(const Value& v, ConnOptions& out) {
  ConnOptions o;
  auto r = read_record(v, "ConnOptions",
                             {json::field_or("keepalive_secs", o.keepalive_secs),
                              json::field_or("connect_retries", o.connect_retries),
                              json::field_or("idle_timeout_mins", o.idle_timeout_mins),
                              json::field_or("pool_size", o.pool_size)});
  if (!r) return r;
  out = o;
  return {};
}

// Only private_key brings a member of its own, the path. For password and agent this function
// looks at nothing but the tag, and `path` stays as SshAuth starts it.
Read<void> read_json(const Value& v, SshAuth& out) {
  auto tag = json::read_tag(v, "method", kSshAuthNames, "SshAuth");
  if (!tag) return std::unexpected(std::move(tag).error());
  SshAuth a;
  a.method = static_cast<SshAuth::Method>(*tag);
  if (a.method == SshAuth::Method::private_key) {
    auto r = read_variant(v, "method", "PrivateKey", {json::field("path", a.path)});
    if (!r) return r;
  }
  out = std::move(a);
  return {};
}

// Works like the SshAuth reader: aws_iam alone has further members, region and profile, and the
// other methods leave both as AuthMethod starts them.
Read<void> read_json(const Value& v, AuthMethod& out) {
  auto tag = json::read_tag(v, "method", kAuthNames, "AuthMethod");
  if (!tag) return std::unexpected(std::move(tag).error());
  AuthMethod a;
  a.method = static_cast<AuthMethod::Method>(*tag);
  if (a.method == AuthMethod::Method::aws_iam) {
    auto r = read_variant(v, "method", "AwsIam",
                          {json::field("region", a.region), json::field("profile", a.profile)});
    if (!r) return r;
  }
  out = std::move(a);
  return {};
}

// `value` is read only for set. With keep or clear a value sent along does not reach the result,
// so `value` means something only when the action is set.
Read<void> read_json(const Value& v, PasswordChange& out) {
  auto tag = json::read_tag(v, "action", kActionNames, "PasswordChange");
  if (!tag) return std::unexpected(std::move(tag).error());
  PasswordChange p;
  p.action = static_cast<PasswordChange::Action>(*tag);
  if (p.action == PasswordChange::Action::set) {
    auto r = read_variant(v, "action", "Set", {json::field("value", p.value)});
    if (!r) return r;
  }
  out = std::move(p);
  return {};
}

Read<void> read_json(const Value& v, SshHop& out) {
  SshHop h;
  auto r = read_record(v, "SshHop",
                             {json::field("host", h.host), json::field("port", h.port),
                              json::field("username", h.username), json::field("auth", h.auth)});
  if (!r) return r;
  out = std::move(h);
  return {};
}

Read<void> read_json(const Value& v, SshTunnel& out) {
  SshTunnel t;
  auto r = read_record(v, "SshTunnel",
                             {json::field("host", t.host), json::field_or("jumps", t.jumps)});
  if (!r) return r;
  out = std::move(t);
  return {};
}

Read<void> read_json(const Value& v, ImportSecrets& out) {
  ImportSecrets s;
  auto r = read_record(v, "ImportSecrets",
                             {json::field("password", s.password), json::field("ssh", s.ssh)});
  if (!r) return r;
  out = std::move(s);
  return {};
}

Read<void> read_json(const Value& v, ConnConfig& out) {
  ConnConfig c;
  c.engine = EngineKind::postgres;
  // The reader of `properties` holds a reference to the local `c`, so it has to run before `c` is
  // moved out; that is why the move waits until read_record has returned.
  auto r = read_record(
      v, "ConnConfig",
      {json::field("engine", c.engine), json::field("host", c.host), json::field("port", c.port),
       json::field("database", c.database), json::field("username", c.username),
       json::field("ssl_mode", c.ssl_mode),
       json::field("connect_timeout_secs", c.connect_timeout_secs),
       json::field_or("tls_files", c.tls_files), json::field("ssh", c.ssh),
       json::field_or("read_only", c.read_only), json::field_or("options", c.options),
       json::field_or("auth", c.auth),
       json::custom_field("properties", json::Presence::defaulted,
                          [&c](const Value& p) { return read_properties(p, c.properties); })});
  if (!r) return r;
  out = std::move(c);
  return {};
}

// Rebuilds the value with one member per key, at every depth. A repeated key keeps the place and
// key offset of its first appearance and takes the value of the last: {"a":1,"b":2,"a":3} becomes
// {"a":3,"b":2}. The recursion goes as deep as the value is nested.
json::Value collapse_duplicate_keys(const json::Value& v) {
  if (v.is_array()) {
    std::vector<Value> items;
    items.reserve(v.items().size());
    for (const Value& i : v.items()) items.push_back(collapse_duplicate_keys(i));
    Value out = Value::array(std::move(items));
    // The copy keeps the source offsets, so that an error found in it later can still be placed in
    // the text; read_variant relies on the end offset.
    out.set_offsets(v.begin_offset(), v.end_offset());
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<json::Member> members;
  // Maps each key to its index in `members`. The views refer to the keys of `v`, not to the copies
  // in `members`, because the copies can move when that vector grows.
  std::unordered_map<std::string_view, std::size_t> seen;
  for (const json::Member& m : v.members()) {
    auto it = seen.find(m.key);
    if (it != seen.end()) {
      members[it->second].value = collapse_duplicate_keys(m.value);
      continue;
    }
    seen.emplace(m.key, members.size());
    members.push_back(json::Member{m.key, collapse_duplicate_keys(m.value), m.key_end});
  }
  Value out = Value::object(std::move(members));
  out.set_offsets(v.begin_offset(), v.end_offset());
  return out;
}

// A refusal is passed on as the JSON error with its offset, where `from_text` reports a plain
// string.
json::Read<ConnConfig> ConnConfig::from_parsed_text(const json::Value& v) {
  ConnConfig c;
  auto r = read_json(v, c);
  if (!r) return std::unexpected(std::move(r).error());
  return c;
}

std::expected<ConnConfig, std::string> ConnConfig::from_text(std::string_view text) {
  return read_from_text<ConnConfig>(text);
}

json::Read<ConnConfig> ConnConfig::from_value(const json::Value& v) {
  return read_from_value<ConnConfig>(v);
}

// ---- writers ----------------------------------------------------------------

void write_json(json::Writer& w, const TlsFiles& t) {
  w.begin_object();
  json::write_optional_string(w, "ca_file", t.ca_file);
  json::write_optional_string(w, "client_cert_file", t.client_cert_file);
  json::write_optional_string(w, "client_key_file", t.client_key_file);
  w.end_object();
}

void write_json(json::Writer& w, const SshAuth& a) {
  w.begin_object();
  w.member("method", kSshAuthNames[static_cast<std::size_t>(a.method)]);
  if (a.method == SshAuth::Method::private_key) w.member("path", std::string_view(a.path));
  w.end_object();
}

void write_json(json::Writer& w, const SshHop& h) {
  w.begin_object();
  w.member("host", std::string_view(h.host));
  w.member_u64("port", h.port);
  w.member("username", std::string_view(h.username));
  w.key("auth");
  write_json(w, h.auth);
  w.end_object();
}

void write_json(json::Writer& w, const SshTunnel& t) {
  w.begin_object();
  w.key("host");
  write_json(w, t.host);
  w.key("jumps").begin_array();
  for (const SshHop& j : t.jumps) write_json(w, j);
  w.end_array();
  w.end_object();
}

void write_json(json::Writer& w, const AuthMethod& a) {
  w.begin_object();
  w.member("method", kAuthNames[static_cast<std::size_t>(a.method)]);
  // Region and profile go out only under aws_iam, matching what the reader takes; values left in
  // `a` under another method are dropped.
  if (a.method == AuthMethod::Method::aws_iam) {
    w.member("region", std::string_view(a.region));
    json::write_optional_string(w, "profile", a.profile);
  }
  w.end_object();
}

void write_json(json::Writer& w, const ConnOptions& o) {
  w.begin_object();
  w.member_u64("keepalive_secs", o.keepalive_secs);
  w.member_u64("connect_retries", o.connect_retries);
  w.member_u64("idle_timeout_mins", o.idle_timeout_mins);
  w.member_u64("pool_size", o.pool_size);
  w.end_object();
}

void write_json(json::Writer& w, Environment e) { w.string(environment_name(e)); }

void write_json(json::Writer& w, const ImportSecrets& s) {
  w.begin_object();
  json::write_optional_string(w, "password", s.password);
  w.key("ssh").begin_array();
  // An absent secret becomes null rather than being left out, so the later ones keep their
  // positions: a secret, none, a secret gives three entries with null in the middle.
  for (const auto& h : s.ssh) {
    if (h) {
      w.string(*h);
    } else {
      w.null();
    }
  }
  w.end_array();
  w.end_object();
}

void write_json(json::Writer& w, const ConnConfig& c) {
  w.begin_object();
  w.member("engine", engine_kind_name(c.engine));
  w.member("host", std::string_view(c.host));
  w.member_u64("port", c.port);
  w.member("database", std::string_view(c.database));
  w.member("username", std::string_view(c.username));
  w.member("ssl_mode", kSslModeNames[static_cast<std::size_t>(c.ssl_mode)]);
  w.member_u64("connect_timeout_secs", c.connect_timeout_secs);
  w.key("tls_files");
  write_json(w, c.tls_files);
  w.key("ssh");
  // No tunnel is written as an explicit null, so the member is present in every connection text.
  if (c.ssh) {
    write_json(w, *c.ssh);
  } else {
    w.null();
  }
  w.member("read_only", c.read_only);
  w.key("options");
  write_json(w, c.options);
  w.key("auth");
  write_json(w, c.auth);
  // Left out when empty; the reader marks this member as defaulted. A filled map goes out in key
  // order, since std::map iterates sorted, whatever order the properties were read in.
  if (!c.properties.empty()) {
    w.key("properties").begin_object();
    for (const auto& [k, val] : c.properties) w.member(k, std::string_view(val));
    w.end_object();
  }
  w.end_object();
}

void ConnConfig::serialize(json::Writer& w) const { write_json(w, *this); }

std::string ConnConfig::to_compact_json() const {
  std::string out;
  json::Writer w(out);
  serialize(w);
  return out;
}

}  // namespace zv::core
