// The engine contract against a hostile peer, through the real binary in
// serve mode: for every engine kind that goes to the network, every way the
// peer misbehaves (testing/hostile_peer.h, framed as the kind's protocol
// frames its answers), with TLS off and with TLS on (a handshake that never
// answers, a certificate the profile does not trust). Test Connection ends
// within the connect time-out plus a margin, with an error of the right kind
// and a short, plain, valid UTF-8 message; the server grows by no more than a
// few MiB over the case; and it answers the next command. A case that an
// engine truly cannot meet says why in the table below, never by skipping.
// Time bounds are upper limits on waits (what the contract promises, plus a
// margin for a loaded machine), never speed measurements.

#include <gtest/gtest.h>

#include <csignal>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "core/engine.h"
#include "core/json/json.h"
#include "testing/contract/contract_configs.h"
#include "testing/held_sockets.h"
#include "testing/hostile_peer.h"
#include "testing/sanitizers.h"
#include "testing/serve_fixture.h"
#include "testing/test_pki.h"

namespace zv::testing {
namespace {

using contract::hostile_config;
using core::EngineKind;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::array kModes = {HostileMode::silent,    HostileMode::stall_after_head,
                               HostileMode::drip,      HostileMode::cut,
                               HostileMode::garbage,   HostileMode::huge_error_body,
                               HostileMode::huge_body, HostileMode::reset};

std::string_view mode_name(HostileMode m) {
  switch (m) {
    case HostileMode::silent:
      return "silent";
    case HostileMode::stall_after_head:
      return "stall_after_head";
    case HostileMode::drip:
      return "drip";
    case HostileMode::cut:
      return "cut";
    case HostileMode::garbage:
      return "garbage";
    case HostileMode::huge_error_body:
      return "huge_error_body";
    case HostileMode::huge_body:
      return "huge_body";
    case HostileMode::repeat:
      return "repeat";
    case HostileMode::reset:
      return "reset";
    case HostileMode::ask_password:
      return "ask_password";
  }
  return "?";
}

std::string_view tls_name(HostileTls t) {
  switch (t) {
    case HostileTls::off:
      return "tls_off";
    case HostileTls::stall_handshake:
      return "tls_stalled";
    case HostileTls::untrusted:
      return "tls_untrusted";
    case HostileTls::declined:
      return "tls_declined";
  }
  return "?";
}

// How the hostile peer stands in for each kind's server.
struct Wire {
  EngineKind kind;
  HostileTransport transport;
  HostileFraming framing;
};

constexpr Wire kWires[] = {
    {EngineKind::postgres, HostileTransport::tcp, HostileFraming::postgres},
    {EngineKind::cockroachdb, HostileTransport::tcp, HostileFraming::postgres},
    {EngineKind::redshift, HostileTransport::tcp, HostileFraming::postgres},
    {EngineKind::greenplum, HostileTransport::tcp, HostileFraming::postgres},
    {EngineKind::vertica, HostileTransport::tcp, HostileFraming::postgres},
    {EngineKind::mysql, HostileTransport::tcp, HostileFraming::mysql},
    {EngineKind::mariadb, HostileTransport::tcp, HostileFraming::mysql},
    {EngineKind::singlestore, HostileTransport::tcp, HostileFraming::mysql},
    {EngineKind::sqlserver, HostileTransport::tcp, HostileFraming::tds},
    {EngineKind::oracle, HostileTransport::tcp, HostileFraming::raw},
    {EngineKind::cassandra, HostileTransport::tcp, HostileFraming::cql},
    {EngineKind::scylladb, HostileTransport::tcp, HostileFraming::cql},
    {EngineKind::redis, HostileTransport::tcp, HostileFraming::resp},
    {EngineKind::valkey, HostileTransport::tcp, HostileFraming::resp},
    {EngineKind::dragonfly, HostileTransport::tcp, HostileFraming::resp},
    {EngineKind::mongodb, HostileTransport::tcp, HostileFraming::mongodb},
    {EngineKind::clickhouse, HostileTransport::http, HostileFraming::raw},
    {EngineKind::snowflake, HostileTransport::http, HostileFraming::raw},
    {EngineKind::bigquery, HostileTransport::http, HostileFraming::raw},
    {EngineKind::dynamodb, HostileTransport::http, HostileFraming::raw},
    {EngineKind::elasticsearch, HostileTransport::http, HostileFraming::raw},
    {EngineKind::neo4j, HostileTransport::http, HostileFraming::raw},
    {EngineKind::libsql, HostileTransport::http, HostileFraming::raw},
    {EngineKind::d1, HostileTransport::http, HostileFraming::raw},
};

// Kinds that open local files only: no network peer to stand in for.
constexpr EngineKind kLocalKinds[] = {EngineKind::sqlite, EngineKind::duckdb};

struct Param {
  EngineKind kind;
  HostileMode mode;
  HostileTls tls;
};

// Why a case cannot be met; a kind listed with no mode or TLS excuses every case of it.
struct Excuse {
  EngineKind kind;
  std::optional<HostileMode> mode;
  std::optional<HostileTls> tls;
  std::string_view why;
};

const Excuse kExcuses[] = {
    {EngineKind::oracle, std::nullopt, std::nullopt,
     "the tests' Oracle client library (testing/fake_oci) serves from a local file and never goes "
     "to the "
     "network; the network is Oracle's own client's, not this program's"},
};

std::optional<std::string_view> excuse_of(const Param& p) {
  for (const Excuse& e : kExcuses) {
    if (e.kind == p.kind && (!e.mode || *e.mode == p.mode) && (!e.tls || *e.tls == p.tls))
      return e.why;
  }
  return std::nullopt;
}

// The kind's wire; nullptr for a kind the table lacks.
const Wire* wire_of(EngineKind k) {
  for (const Wire& w : kWires)
    if (w.kind == k) return &w;
  return nullptr;
}

// The error kinds that fit what the peer did.
std::set<std::string> fitting_kinds(HostileMode mode, HostileTls tls) {
  if (tls == HostileTls::untrusted) return {"tls"};
  // A handshake that never ends is the TLS layer's failure as much as a late answer.
  if (tls == HostileTls::stall_handshake) return {"timeout", "network", "tls"};
  switch (mode) {
    case HostileMode::silent:
    case HostileMode::stall_after_head:
    case HostileMode::drip:
      return {"timeout", "network"};
    case HostileMode::huge_error_body:
      // A well-formed error answer: the server's failure (during sign-in, a
      // refused sign-in), or a broken answer.
      return {"network", "server", "auth"};
    case HostileMode::garbage:
      // Noise in a well-formed frame can read as a sign-in method no client offers.
      return {"network", "unsupported"};
    default:
      return {"network"};
  }
}

// The contract's bound on sign-in, and a margin for a machine under load.
constexpr auto kConnectTimeout = 3s;
constexpr auto kMargin = 2s;
// How long a late answer is still waited for, so that the report says how late.
constexpr auto kLateLimit = 60s;
constexpr std::size_t kMaxMessageBytes = 400;
constexpr std::size_t kMaxAnswerBytes = 8 * 1024;
constexpr double kGrowthMiB = 8;
constexpr std::size_t kHugeBytes = std::size_t{250} * 1000 * 1000;

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xe  ? 3
                    : (c >> 3) == 0x1e ? 4
                                       : 0;
    if (n == 0 || i + n > s.size() || (n == 2 && c < 0xc2) || (n == 4 && c > 0xf4)) return false;
    for (std::size_t j = 1; j < n; ++j)
      if ((static_cast<unsigned char>(s[i + j]) & 0xc0) != 0x80) return false;
    if (n == 3) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xe0 && d < 0xa0) || (c == 0xed && d > 0x9f)) return false;
    }
    if (n == 4) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xf0 && d < 0x90) || (c == 0xf4 && d > 0x8f)) return false;
    }
    i += n;
  }
  return true;
}

// A sentence of ours: no control characters, no markup, no replacement
// characters standing for bytes the peer sent.
std::string plain_fault(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return "a control character";
  if (s.find("\xef\xbf\xbd") != std::string_view::npos) return "a replacement character";
  if (s.find('<') != std::string_view::npos && s.find('>') != std::string_view::npos)
    return "markup";
  return "";
}

class HostileContract : public ServeFixture, public ::testing::WithParamInterface<Param> {
 protected:
  void SetUp() override {}
};

TEST_P(HostileContract, TestConnectionEndsBounded) {
  const Param p = GetParam();
  if (auto why = excuse_of(p)) {
    RecordProperty("excused", std::string(*why));
    std::cout << "[ hostile ] " << core::engine_kind_name(p.kind) << " " << mode_name(p.mode) << " "
              << tls_name(p.tls) << " excused: " << *why << "\n";
    return;
  }
  if (!std::getenv("ZV_KEYRING_BUS"))
    ZV_PEER_SKIP() << "the keyring peer (ZV_KEYRING_BUS) keeps the passwords";
  if (p.kind == EngineKind::bigquery && !peer_env("ZV_BIGQUERY_KEY_FILE"))
    ZV_PEER_SKIP() << "BigQuery signs in at the fake's token endpoint (ZV_BIGQUERY_KEY_FILE)";
  const TestPki& pki = test_pki();
  ASSERT_TRUE(pki.ok) << "the test certificates could not be made";

  const Wire* found = wire_of(p.kind);
  ASSERT_NE(found, nullptr) << "the table has no wire for the kind";
  const Wire& wire = *found;
  // The peer shows a self-signed certificate; the profile trusts the test CA alone.
  HostilePeer peer({.mode = p.mode,
                    .transport = wire.transport,
                    .framing = wire.framing,
                    .tls = p.tls,
                    .tls_cert = pki.self_signed_cert,
                    .tls_key = pki.self_signed_key,
                    .huge_bytes = kHugeBytes,
                    .lifetime = 150s});
  start_server(keyring_env());
  ASSERT_FALSE(token_.empty());
  std::string ca = p.tls == HostileTls::off ? std::string() : pki.ca;
  if (!ca.empty() && p.kind == EngineKind::bigquery) {
    // BigQuery signs in at the fake's token endpoint first: trust it too.
    ca = (dir_ / "bundle.crt").string();
    std::ofstream bundle(ca);
    bundle << std::ifstream(pki.ca).rdbuf()
           << std::ifstream(contract::env_or("ZV_BIGQUERY_CA")).rdbuf();
  }
  const core::ConnConfig config = hostile_config(p.kind, peer.port(), ca);
  // What the server holds once serving, so that growth is the case's.
  std::chrono::milliseconds took{};
  ASSERT_TRUE(ipc_within("list_engines", "{}", kLateLimit, &took));
  reset_server_peak();
  const double before = server_peak_mib();

  const std::string draft =
      draft_json({.name = "hostile", .config = config, .password = "zv-secret"});
  auto tested = ipc_within("test_connection", R"({"draft":)" + draft + "}", kLateLimit, &took);
  const double growth = server_peak_mib() - before;
  const std::string answer = tested ? tested->body.substr(0, 300) : std::string("none");
  std::cout << "[ hostile ] " << core::engine_kind_name(p.kind) << " " << mode_name(p.mode) << " "
            << tls_name(p.tls) << ": " << took.count() << " ms, +" << growth
            << " MiB, the client sent " << peer.bytes_received() << " bytes: " << answer << "\n";
  ASSERT_TRUE(tested) << "test_connection had not answered after " << took.count() << " ms";
  EXPECT_LE(took, kConnectTimeout + kMargin)
      << "test_connection answered after " << took.count() << " ms";
  EXPECT_NE(tested->status, 200u) << answer;
  const std::set<std::string> kinds = fitting_kinds(p.mode, p.tls);
  EXPECT_TRUE(kinds.contains(tested->kind())) << "the error kind does not fit: " << answer;
  const std::string message = tested->message();
  EXPECT_FALSE(message.empty()) << answer;
  EXPECT_LE(message.size(), kMaxMessageBytes) << message.substr(0, 300);
  EXPECT_TRUE(valid_utf8(message)) << "the message is not valid UTF-8: " << answer;
  EXPECT_EQ(plain_fault(message), "")
      << "the message is not a plain sentence: " << message.substr(0, 300);
  EXPECT_TRUE(valid_utf8(tested->body)) << "the answer is not valid UTF-8: " << answer;
  EXPECT_LE(tested->body.size(), kMaxAnswerBytes) << answer;
  EXPECT_LE(growth, kGrowthMiB + kSanitizerGrowthMiB) << "the server grew " << growth << " MiB";
  EXPECT_GE(peer.connections(), 1u) << "the engine never reached the peer";

  // The program still answers.
  auto next = ipc_within("list_engines", "{}", kLateLimit, &took);
  ASSERT_TRUE(next) << "the next command had not answered after " << took.count() << " ms";
  EXPECT_EQ(next->status, 200u) << next->body.substr(0, 300);
}

std::vector<Param> every_case() {
  std::vector<Param> out;
  for (const core::EngineDescriptor& d : core::engine_descriptors()) {
    if (std::find(std::begin(kLocalKinds), std::end(kLocalKinds), d.kind) != std::end(kLocalKinds))
      continue;
    for (HostileMode m : kModes) {
      out.push_back({d.kind, m, HostileTls::off});
      // The mode applies inside TLS, should the client go on after the certificate.
      out.push_back({d.kind, m, HostileTls::untrusted});
    }
    // The handshake never ends: the mode is never reached.
    out.push_back({d.kind, HostileMode::silent, HostileTls::stall_handshake});
  }
  return out;
}

std::string param_name(const ::testing::TestParamInfo<Param>& info) {
  return std::string(core::engine_kind_name(info.param.kind)) + "_" +
         std::string(mode_name(info.param.mode)) + "_" + std::string(tls_name(info.param.tls));
}

INSTANTIATE_TEST_SUITE_P(EveryNetworkKind, HostileContract, ::testing::ValuesIn(every_case()),
                         param_name);

// A refused TLS handshake costs the server as much with tens of thousands of
// sockets on the machine as with few: what a new command connection costs
// does not grow with the machine's other connections.
class HostileSocketCount : public ServeFixture {};

TEST_F(HostileSocketCount, ATlsRefusalGrowsTheServerAlikeWithTensOfThousandsOfSocketsOpen) {
  constexpr int kPairs = 15000;
  if (!std::getenv("ZV_KEYRING_BUS"))
    ZV_PEER_SKIP() << "the keyring peer (ZV_KEYRING_BUS) keeps the passwords";
  const TestPki& pki = test_pki();
  ASSERT_TRUE(pki.ok) << "the test certificates could not be made";
  const Wire* wire = wire_of(EngineKind::d1);
  ASSERT_NE(wire, nullptr);
  HostilePeer peer({.mode = HostileMode::cut,
                    .transport = wire->transport,
                    .framing = wire->framing,
                    .tls = HostileTls::untrusted,
                    .tls_cert = pki.self_signed_cert,
                    .tls_key = pki.self_signed_key,
                    .huge_bytes = kHugeBytes,
                    .lifetime = 150s});
  start_server(keyring_env());
  ASSERT_FALSE(token_.empty());
  const std::string body =
      R"({"draft":)" +
      draft_json({.name = "hostile", .config = hostile_config(EngineKind::d1, peer.port(), pki.ca),
                  .password = "zv-secret"}) +
      "}";
  // The peak growth of five refusals in a row, each refused as TLS.
  auto refusals_grow = [&]() {
    reset_server_peak();
    const double before = server_peak_mib();
    for (int i = 0; i < 5; ++i) {
      std::chrono::milliseconds took{};
      auto tested = ipc_within("test_connection", body, kLateLimit, &took);
      EXPECT_TRUE(tested && tested->kind() == "tls") << (tested ? tested->body.substr(0, 300) : "no answer");
    }
    return server_peak_mib() - before;
  };
  (void)refusals_grow();  // the first handshake's one-time set-up
  const double few = refusals_grow();
  std::string why;
  const auto held = HeldLoopbackPairs::open(kPairs, &why);
  ASSERT_TRUE(held) << why;
  const double many = refusals_grow();
  std::cout << "[ hostile ] TLS refusals grew the server " << few << " MiB with few sockets, " << many
            << " MiB with " << 2 * kPairs << " more\n";
  EXPECT_LE(many, few + 1.0 + kSanitizerGrowthMiB);
}

// The peer says no to TLS, or shows a certificate of the trusted CA for
// another name. A mode above prefer must then end at kind `tls` with no
// byte of the password sent, whatever the peer asks for; prefer goes on in
// plain text where the kind falls back (plain_sign_in) and is held to the
// same rule elsewhere.
enum class Refusal : std::uint8_t { declined, misnamed };

struct TlsParam {
  EngineKind kind;
  Refusal refusal;
  core::SslMode mode;
};

constexpr std::string_view kSecret = "zv-secret";

// Every form in which the password could cross the wire: as typed, UTF-16
// (TDS, SQL Server's Login7 with its nibble swap and XOR), and inside the
// HTTP Basic credentials of the user names the profiles use.
std::vector<std::string> secret_forms() {
  std::vector<std::string> out{std::string(kSecret)};
  std::string utf16, tds;
  for (char c : kSecret) {
    utf16 += c;
    utf16 += '\0';
    const auto b = static_cast<unsigned char>(c);
    tds += static_cast<char>((((b << 4) | (b >> 4)) & 0xff) ^ 0xa5);
    tds += static_cast<char>(0xa5);
  }
  out.push_back(utf16);
  out.push_back(tds);
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::string basic : {std::string("zv:"), std::string(":")}) {
    basic += kSecret;
    std::string b64;
    for (std::size_t i = 0; i < basic.size(); i += 3) {
      std::uint32_t v = static_cast<unsigned char>(basic[i]) << 16;
      if (i + 1 < basic.size()) v |= static_cast<unsigned char>(basic[i + 1]) << 8;
      if (i + 2 < basic.size()) v |= static_cast<unsigned char>(basic[i + 2]);
      b64 += kAlphabet[(v >> 18) & 63];
      b64 += kAlphabet[(v >> 12) & 63];
      b64 += i + 1 < basic.size() ? kAlphabet[(v >> 6) & 63] : '=';
      b64 += i + 2 < basic.size() ? kAlphabet[v & 63] : '=';
    }
    out.push_back(b64);
  }
  return out;
}

// What a plain sign-in after the refusal shows, on the kinds whose prefer
// goes on in plain text: the protocols that ask for TLS in-band (PostgreSQL's
// SSLRequest, MySQL's greeting) and Redis, whose prefer tries plain text when
// the handshake fails. Everywhere else prefer is TLS or nothing: TDS asks
// with ENCRYPT_ON, which a server without TLS ends, and the HTTP, MongoDB and
// CQL kinds speak TLS from the first byte. nullopt: prefer does not fall back.
std::optional<std::string_view> plain_sign_in(const Wire& w) {
  switch (w.framing) {
    case HostileFraming::postgres:
      return std::string_view("user\0zv\0", 8);  // the StartupMessage
    case HostileFraming::mysql:
      return std::string_view("zv\0", 3);  // the HandshakeResponse's user
    case HostileFraming::resp:
      return "AUTH";
    default:
      return std::nullopt;
  }
}

// Whether the plain record holds a sign-in message of the kind's protocol: what
// a client sends once it has settled for no TLS. The PostgreSQL, MySQL and
// RESP kinds name their user or AUTH; TDS sends a Login7 packet; MongoDB's
// hello carries its first authentication step; CQL opens with STARTUP; an
// HTTP kind sends a request line and its credentials in the headers.
bool plain_sign_in_shows(const Wire& w, std::string_view plain) {
  if (const auto marker = plain_sign_in(w); marker && plain.find(*marker) != std::string::npos)
    return true;
  if (w.transport == HostileTransport::http)
    return plain.find(" HTTP/1.") != std::string::npos ||
           plain.find("uthorization:") != std::string::npos;
  switch (w.framing) {
    case HostileFraming::tds:
      // Packets: a type byte, a status byte and a big-endian length.
      for (std::size_t at = 0; at + 8 <= plain.size();) {
        if (static_cast<unsigned char>(plain[at]) == 0x10) return true;  // Login7
        const std::size_t n = (static_cast<std::size_t>(static_cast<unsigned char>(plain[at + 2]))
                               << 8) |
                              static_cast<unsigned char>(plain[at + 3]);
        if (n < 8) return false;
        at += n;
      }
      return false;
    case HostileFraming::mongodb:
      return plain.find("saslStart") != std::string::npos ||
             plain.find("speculativeAuthenticate") != std::string::npos ||
             plain.find("authenticate") != std::string::npos;
    case HostileFraming::cql:
      return plain.find("CQL_VERSION") != std::string::npos;
    default:
      return false;
  }
}

// The kinds whose prefer goes on in plain text end where the peer's plain
// sign-in ends: its refusal of the password (PostgreSQL's 28P01, MySQL's
// switch to a clear-text method that this client refuses without TLS, Redis's
// WRONGPASS).
std::string_view prefer_answer(const Wire& w) {
  return w.framing == HostileFraming::mysql ? "unsupported" : "auth";
}

class HostileTlsContract : public ServeFixture, public ::testing::WithParamInterface<TlsParam> {
 protected:
  void SetUp() override {}
};

TEST_P(HostileTlsContract, RefusedTlsKeepsTheSecret) {
  const TlsParam p = GetParam();
  if (auto why = excuse_of({p.kind, HostileMode::ask_password, HostileTls::declined})) {
    RecordProperty("excused", std::string(*why));
    return;
  }
  if (!std::getenv("ZV_KEYRING_BUS"))
    ZV_PEER_SKIP() << "the keyring peer (ZV_KEYRING_BUS) keeps the passwords";
  if (p.kind == EngineKind::bigquery && !peer_env("ZV_BIGQUERY_KEY_FILE"))
    ZV_PEER_SKIP() << "BigQuery signs in at the fake's token endpoint (ZV_BIGQUERY_KEY_FILE)";
  const TestPki& pki = test_pki();
  ASSERT_TRUE(pki.ok) << "the test certificates could not be made";
  const Wire* found = wire_of(p.kind);
  ASSERT_NE(found, nullptr) << "the table has no wire for the kind";
  const Wire& wire = *found;

  // A client that goes on past the certificate is asked for its password.
  HostilePeer peer(
      {.mode = HostileMode::ask_password,
       .transport = wire.transport,
       .framing = wire.framing,
       .tls = p.refusal == Refusal::declined ? HostileTls::declined : HostileTls::untrusted,
       .tls_cert = pki.misnamed_cert,
       .tls_key = pki.misnamed_key,
       .lifetime = 90s});
  start_server(keyring_env());
  ASSERT_FALSE(token_.empty());
  std::string ca = pki.ca;
  if (p.kind == EngineKind::bigquery) {
    ca = (dir_ / "bundle.crt").string();
    std::ofstream bundle(ca);
    bundle << std::ifstream(pki.ca).rdbuf()
           << std::ifstream(contract::env_or("ZV_BIGQUERY_CA")).rdbuf();
  }
  core::ConnConfig config = hostile_config(p.kind, peer.port(), ca);
  config.ssl_mode = p.mode;
  const std::string draft =
      draft_json({.name = "hostile", .config = config, .password = std::string(kSecret)});
  std::chrono::milliseconds took{};
  auto tested = ipc_within("test_connection", R"({"draft":)" + draft + "}", kLateLimit, &took);
  const std::string answer = tested ? tested->body.substr(0, 300) : std::string("none");
  ASSERT_TRUE(tested) << "test_connection had not answered after " << took.count() << " ms";
  const auto falls_back = p.mode == core::SslMode::prefer && p.refusal == Refusal::declined
                              ? plain_sign_in(wire)
                              : std::nullopt;
  // A prefer that goes on in plain makes a second attempt with its own time-out.
  EXPECT_LE(took, (falls_back ? 2 : 1) * kConnectTimeout + kMargin)
      << "test_connection answered after " << took.count() << " ms";
  EXPECT_NE(tested->status, 200u) << answer;
  // What the client sent is all in the record once its connections are closed.
  peer.wait_closed(kConnectTimeout + kMargin);
  const std::string plain = peer.received();
  const std::string inside = peer.received_inside_tls();
  std::cout << "[ hostile tls ] " << core::engine_kind_name(p.kind) << " "
            << (p.refusal == Refusal::declined ? "declined" : "misnamed") << " "
            << core::ssl_mode_name(p.mode) << ": " << took.count() << " ms, " << plain.size()
            << " bytes (" << inside.size() << " inside TLS) to the peer: " << answer << "\n";

  if (falls_back) {
    EXPECT_NE(plain.find(*falls_back), std::string::npos)
        << "prefer did not go on in plain: " << answer;
    EXPECT_EQ(tested->kind(), prefer_answer(wire))
        << "prefer's answer is not the plain peer's own: " << answer;
    return;
  }
  EXPECT_EQ(tested->kind(), "tls") << answer;
  EXPECT_FALSE(plain_sign_in_shows(wire, plain))
      << "a sign-in message crossed in the clear before the refusal: " << answer;
  for (const std::string& form : secret_forms()) {
    EXPECT_EQ(plain.find(form), std::string::npos) << "the password reached the peer: " << answer;
    EXPECT_EQ(inside.find(form), std::string::npos)
        << "the password reached the peer inside TLS: " << answer;
  }
}

std::vector<TlsParam> every_tls_case() {
  std::vector<TlsParam> out;
  for (const core::EngineDescriptor& d : core::engine_descriptors()) {
    if (std::find(std::begin(kLocalKinds), std::end(kLocalKinds), d.kind) != std::end(kLocalKinds))
      continue;
    for (core::SslMode m : {core::SslMode::prefer, core::SslMode::require, core::SslMode::verify_ca,
                            core::SslMode::verify_full})
      out.push_back({d.kind, Refusal::declined, m});
    out.push_back({d.kind, Refusal::misnamed, core::SslMode::verify_full});
  }
  return out;
}

std::string tls_param_name(const ::testing::TestParamInfo<TlsParam>& info) {
  std::string mode(core::ssl_mode_name(info.param.mode));
  std::replace(mode.begin(), mode.end(), '-', '_');
  return std::string(core::engine_kind_name(info.param.kind)) + "_" +
         (info.param.refusal == Refusal::declined ? "declined_" : "misnamed_") + mode;
}

INSTANTIATE_TEST_SUITE_P(EveryNetworkKind, HostileTlsContract,
                         ::testing::ValuesIn(every_tls_case()), tls_param_name);

// A secret that holds a NUL: the drivers read C strings, so the part before
// the NUL would be sent as if it were the whole secret. Every road a secret
// takes to a connect (a typed draft tested or listing databases, a saved
// connection opened, an SSH hop's secret) must refuse it as invalid_input
// before anything reaches the peer, on every kind; a local kind opens no file.
class HostileSecretContract : public ServeFixture,
                              public ::testing::WithParamInterface<EngineKind> {
 protected:
  void SetUp() override {}
};

// The draft with `hop_secret` as its one hop's secret.
std::string with_hop_secret(std::string draft, const std::string& hop_secret) {
  const std::string none = R"("ssh_secrets":[])";
  const std::size_t at = draft.find(none);
  if (at == std::string::npos) return draft;
  std::string value;
  core::json::Writer w(value);
  w.begin_object().member("action", "set").member("value", hop_secret).end_object();
  return draft.replace(at, none.size(), R"("ssh_secrets":[)" + value + "]");
}

TEST_P(HostileSecretContract, SecretWithNulIsRefusedBeforeAnythingIsSent) {
  const EngineKind kind = GetParam();
  if (!std::getenv("ZV_KEYRING_BUS"))
    ZV_PEER_SKIP() << "the keyring peer (ZV_KEYRING_BUS) keeps the passwords";
  const bool local =
      std::find(std::begin(kLocalKinds), std::end(kLocalKinds), kind) != std::end(kLocalKinds);
  // Kinds reached only through a provider's API take no SSH tunnel.
  const bool tunnels = !local && kind != EngineKind::bigquery && kind != EngineKind::d1;
  const Wire* wire = wire_of(kind);
  ASSERT_TRUE(local || wire != nullptr) << "the table has no wire for the kind";
  // Whatever the client sends is recorded; a well-behaved one sends nothing.
  HostilePeer peer({.mode = HostileMode::ask_password,
                    .transport = wire ? wire->transport : HostileTransport::tcp,
                    .framing = wire ? wire->framing : HostileFraming::raw,
                    .lifetime = 120s});
  HostilePeer ssh_peer({.mode = HostileMode::silent,
                        .transport = HostileTransport::tcp,
                        .lifetime = 120s});
  start_server(keyring_env());
  ASSERT_FALSE(token_.empty());
  core::ConnConfig config = hostile_config(kind, peer.port());
  const std::filesystem::path file = dir_ / "never-made.db";
  if (local) config.database = file.string();
  // The key file is never read: the refusal comes first.
  if (kind == EngineKind::bigquery) config.properties["key_file"] = (dir_ / "never-read.json").string();

  const std::string kWithNul("zv-secret\0junk", 14);
  const auto expect_refused = [&](const std::string& road, const std::optional<ServeAnswer>& a,
                                  std::string_view field) {
    ASSERT_TRUE(a) << road << ": no answer";
    EXPECT_EQ(a->status, 400u) << road << ": " << a->body.substr(0, 300);
    EXPECT_EQ(a->kind(), "invalid_input") << road << ": " << a->body.substr(0, 300);
    EXPECT_NE(a->message().find(field), std::string::npos) << road << ": " << a->message();
    EXPECT_EQ(a->body.find("junk"), std::string::npos) << road << ": the answer shows the secret";
    EXPECT_EQ(a->body.find("zv-secret"), std::string::npos)
        << road << ": the answer shows the secret";
  };
  std::chrono::milliseconds took{};
  const std::string draft =
      draft_json({.name = "nul secret", .config = config, .password = kWithNul});
  expect_refused("test_connection",
                 ipc_within("test_connection", R"({"draft":)" + draft + "}", kLateLimit, &took),
                 "password");
  expect_refused("draft_databases",
                 ipc_within("draft_databases", R"({"draft":)" + draft + "}", kLateLimit, &took),
                 "password");
  // Save refuses it as Test does, and keeps nothing: no connection could
  // ever open with it.
  expect_refused("save_connection",
                 ipc_within("save_connection", R"({"draft":)" + draft + "}", kLateLimit, &took),
                 "password");
  const std::optional<ServeAnswer> listed = ipc_within("list_connections", "{}", kLateLimit, &took);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->body.find("nul secret"), std::string::npos) << "the refused connection was saved";
  if (tunnels) {
    // The hop is dialled first: its secret is refused before the tunnel opens.
    core::ConnConfig tunnelled = config;
    tunnelled.ssh = core::SshTunnel{};
    tunnelled.ssh->host = {.host = "127.0.0.1", .port = ssh_peer.port(), .username = "zv", .auth = {}};
    const std::string hop_draft = with_hop_secret(
        draft_json({.name = "nul hop", .config = tunnelled, .password = "zv-clean"}), kWithNul);
    expect_refused("test_connection over SSH",
                   ipc_within("test_connection", R"({"draft":)" + hop_draft + "}", kLateLimit,
                              &took),
                   "SSH hop 1");
  }
  peer.wait_closed(kConnectTimeout + kMargin);
  ssh_peer.wait_closed(kConnectTimeout + kMargin);
  std::cout << "[ hostile nul ] " << core::engine_kind_name(kind) << ": "
            << peer.connections() << " connections, " << peer.bytes_received()
            << " bytes; SSH " << ssh_peer.connections() << " connections\n";
  EXPECT_EQ(peer.connections(), 0u) << "the engine dialled the peer";
  EXPECT_EQ(peer.bytes_received(), 0u) << peer.received().substr(0, 200);
  EXPECT_EQ(ssh_peer.connections(), 0u) << "the tunnel dialled the SSH peer";
  if (local) {
    EXPECT_FALSE(std::filesystem::exists(file)) << "the database file was made";
  }
}

std::vector<EngineKind> every_kind() {
  std::vector<EngineKind> out;
  for (const core::EngineDescriptor& d : core::engine_descriptors()) out.push_back(d.kind);
  return out;
}

INSTANTIATE_TEST_SUITE_P(EveryKind, HostileSecretContract, ::testing::ValuesIn(every_kind()),
                         [](const ::testing::TestParamInfo<EngineKind>& info) {
                           return std::string(core::engine_kind_name(info.param));
                         });

// Every kind the program lists is either local or has a wire here.
TEST(HostileContractTable, EveryListedKindHasAWireOrIsLocal) {
  for (const core::EngineDescriptor& d : core::engine_descriptors()) {
    const bool local =
        std::find(std::begin(kLocalKinds), std::end(kLocalKinds), d.kind) != std::end(kLocalKinds);
    EXPECT_NE(local, wire_of(d.kind) != nullptr) << core::engine_kind_name(d.kind);
  }
}

}  // namespace
}  // namespace zv::testing
