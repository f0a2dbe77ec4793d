// Black-box: the real binary in serve mode with a fresh data folder, against
// the fake cluster that scripts/start-test-peers started: save, test and
// connect an Elasticsearch connection, run and page a console request, cancel
// a held search, export a search, refuse hostile paths, disconnect.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "engines/elasticsearch/client.h"
#include "engines/elasticsearch/test_support.h"
#include "testing/serve_fixture.h"

namespace zv::engines::elasticsearch {
namespace {

using Answer = zv::testing::ServeAnswer;
namespace fs = std::filesystem;

std::string json_text(const std::string& s) { return nlohmann::json(s).dump(); }

class ElasticsearchServeTest : public zv::testing::ServeFixture {
 protected:
  void SetUp() override {
    peer_ = EsPeer::from_env();
    ZV_REQUIRE_PEER(peer_);
    if (!zv::testing::peer_env("ZV_KEYRING_BUS"))
      ZV_PEER_SKIP() << "the keyring peer is not started";
    start_server(keyring_env());
    core::ConnectionRequest r;
    r.profile = std::make_shared<core::ConnConfig>(peer_->config());
    r.password = peer_->password;
    auto c = EsClient::build(r);
    ASSERT_TRUE(c.has_value()) << c.error().message;
    control_ = std::move(*c);
  }

  // A request of the test's own, beside the program.
  void send(std::string method, std::string path, std::string body = {}, bool ndjson = false) {
    EsRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = std::move(body);
    r.ndjson = ndjson;
    auto got = control_->request(r);
    ASSERT_TRUE(got.has_value()) << got.error().message;
  }

  Answer run(const std::string& sid, const std::string& text) {
    return ipc("run_sql", R"({"sessionId":")" + sid + R"(","sql":)" + json_text(text) + "}");
  }

  // Searches of one index held on the shared peer for a scope, released
  // however the scope ends, so a failed check cannot leave other tests held.
  class HeldSearches {
   public:
    HeldSearches(ElasticsearchServeTest& t, std::string index) : t_(t), scope_(scope(index)) {
      t_.send("POST", "/_zv/hold", scope_);
    }
    ~HeldSearches() { t_.send("POST", "/_zv/release", scope_); }
    HeldSearches(const HeldSearches&) = delete;
    HeldSearches& operator=(const HeldSearches&) = delete;
    void wait() { t_.send("POST", "/_zv/wait_held", scope_); }

   private:
    static std::string scope(const std::string& index) {
      return R"({"index":)" + json_text(index) + "}";
    }
    ElasticsearchServeTest& t_;
    std::string scope_;
  };

  std::optional<EsPeer> peer_;
  std::unique_ptr<EsClient> control_;
};

TEST_F(ElasticsearchServeTest, SaveTestConnectRunPageCancelExportDisconnect) {
  const std::string index = fmt::format("serve_{}", ::getpid());
  std::string bulk;
  for (int i = 0; i < 1200; ++i)
    bulk += fmt::format(R"({{"index":{{"_index":"{}","_id":"d{}"}}}})"
                        "\n"
                        R"({{"n":{},"name":"doc {}"}})"
                        "\n",
                        index, i, i, i);
  send("POST", "/_bulk?refresh=true", bulk, true);

  const SavedConnection saved{
      .name = "Elasticsearch", .config = peer_->config(), .password = peer_->password};
  Answer tested = ipc("test_connection", R"({"draft":)" + draft_json(saved) + "}");
  ASSERT_EQ(tested.status, 200u) << tested.body;
  EXPECT_EQ(tested.value.find("engine")->as_string(), "elasticsearch");
  EXPECT_EQ(tested.value.find("version")->as_string(), "Elasticsearch 8.15.0");

  const std::string id = save_connection_id(saved);
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  const core::json::Value* server = opened.value.find("server");
  EXPECT_EQ(server->find("user")->as_string(), peer_->user);
  EXPECT_TRUE(server->find("tls")->find("verified")->as_bool()) << opened.body;

  Answer ran =
      run(sid, "GET /" + index + "/_search\n{\"size\": 1200, \"sort\": [{\"n\": \"asc\"}]}");
  ASSERT_EQ(ran.status, 200u) << ran.body;
  const auto& outcomes = ran.value.find("value")->find("outcomes")->items();
  ASSERT_EQ(outcomes.size(), 1u) << ran.body;
  ASSERT_TRUE(outcomes[0].find("error")->is_null()) << ran.body;
  std::size_t rows = outcomes[0].find("result")->find("rows")->items().size();
  ASSERT_TRUE(outcomes[0].find("can_fetch_more")->as_bool()) << ran.body;
  for (int i = 0; i < 20; ++i) {
    Answer page = ipc("fetch_more", R"({"sessionId":")" + sid + R"(","limit":500})");
    ASSERT_EQ(page.status, 200u) << page.body;
    rows += page.value.find("rows")->items().size();
    if (!page.value.find("has_more")->as_bool()) break;
  }
  EXPECT_EQ(rows, 1200u);

  Answer stopped;
  {
    // The future before the hold: the hold is released before it is waited on.
    std::future<Answer> running;
    HeldSearches hold(*this, index);
    running =
        std::async(std::launch::async, [&] { return run(sid, "GET /" + index + "/_search"); });
    hold.wait();
    Answer cancelled = ipc("cancel_query", R"({"sessionId":")" + sid + R"("})");
    EXPECT_EQ(cancelled.status, 200u) << cancelled.body;
    stopped = running.get();
  }
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  EXPECT_NE(stopped.body.find(R"("kind":"cancelled")"), std::string::npos) << stopped.body;

  const fs::path csv = fs::temp_directory_path() / fmt::format("zv-es-export-{}.csv", ::getpid());
  const std::string source = "GET /" + index + "/_search\n{\"size\": 10, \"from\": 20}";
  Answer exported =
      ipc("export_data", R"({"sessionId":")" + sid + R"(","source":{"type":"query","sql":)" +
                             json_text(source) + R"(},"format":"csv","path":)" +
                             json_text(csv.string()) + R"(,"jobId":"es1"})");
  ASSERT_EQ(exported.status, 200u) << exported.body;
  EXPECT_EQ(exported.value.find("rows")->as_uint64(), 1200u) << exported.body;
  std::ifstream in(csv);
  std::string header;
  std::getline(in, header);
  EXPECT_EQ(header, "_index,_id,_score,n,name");
  fs::remove(csv);

  // The explorer: the cluster's root, then the test's index among its tables.
  Answer roots = ipc("list_children", R"({"sessionId":")" + sid + R"("})");
  ASSERT_EQ(roots.status, 200u) << roots.body;
  ASSERT_EQ(roots.value.items().size(), 1u) << roots.body;
  const std::string cluster = R"({"kind":"database","database":"zv-cluster","name":"zv-cluster"})";
  Answer children =
      ipc("list_children", R"({"sessionId":")" + sid + R"(","parent":)" + cluster + "}");
  ASSERT_EQ(children.status, 200u) << children.body;
  EXPECT_NE(children.body.find(R"("name":")" + index + R"(")"), std::string::npos)
      << roots.body << " " << children.body;
  const std::string object =
      R"({"kind":"table","database":"zv-cluster","schema":null,"name":")" + index + R"("})";
  Answer structure =
      ipc("table_structure", R"({"sessionId":")" + sid + R"(","object":)" + object + "}");
  ASSERT_EQ(structure.status, 200u) << structure.body;
  EXPECT_NE(structure.body.find(R"("name":"_id")"), std::string::npos) << structure.body;
  EXPECT_NE(structure.body.find(R"("name":"name")"), std::string::npos) << structure.body;
  Answer ddl = ipc("table_ddl", R"({"sessionId":")" + sid + R"(","object":)" + object + "}");
  ASSERT_EQ(ddl.status, 200u) << ddl.body;
  EXPECT_NE(ddl.body.find("PUT /" + index), std::string::npos) << ddl.body;

  // Explain: the validate run, then the profiled one.
  for (const bool analyze : {false, true}) {
    Answer plan =
        ipc("explain", R"({"sessionId":")" + sid + R"(","sql":)" +
                           json_text("GET /" + index + "/_search\n{\"query\":{\"match_all\":{}}}") +
                           R"(,"analyze":)" + (analyze ? "true" : "false") + "}");
    ASSERT_EQ(plan.status, 200u) << plan.body;
    EXPECT_NE(plan.body.find(analyze ? R"("label":"Search")" : R"("label":"Query")"),
              std::string::npos)
        << plan.body;
  }

  // The monitor: a snapshot, the settings and the largest indices.
  Answer snap = ipc("monitor_snapshot", R"({"sessionId":")" + sid + R"(","longRunningSecs":5})");
  ASSERT_EQ(snap.status, 200u) << snap.body;
  EXPECT_NE(snap.body.find("Elasticsearch 8.15.0"), std::string::npos) << snap.body;
  Answer settings =
      ipc("server_settings", R"({"sessionId":")" + sid + R"(","search":"cluster.name"})");
  ASSERT_EQ(settings.status, 200u) << settings.body;
  EXPECT_NE(settings.body.find("zv-cluster"), std::string::npos) << settings.body;
  Answer largest =
      ipc("largest_tables", R"({"sessionId":")" + sid + R"(","database":"zv-cluster","limit":3})");
  ASSERT_EQ(largest.status, 200u) << largest.body;
  EXPECT_NE(largest.body.find(index), std::string::npos) << largest.body;

  // The document browser: a sorted page, an insert read back, a malformed document.
  const std::string s = R"({"sessionId":")" + sid + R"(",)";
  const std::string obj = R"("object":)" + object;
  Answer found =
      ipc("documents_find", s + R"("request":{)" + obj + R"(,"sort":"n desc","limit":5}})");
  ASSERT_EQ(found.status, 200u) << found.body.substr(0, 300);
  ASSERT_EQ(found.value.find("documents")->items().size(), 5u);
  EXPECT_EQ(found.value.find("documents")->items()[0].find("key")->as_string(), index + "/d1199");
  const std::string ack = R"(,"confirmation":{"acknowledged":true}})";
  Answer inserted =
      ipc("documents_write", s + obj + R"(,"change":{"op":"insert","text":"{\"n\": 5000}"})" + ack);
  ASSERT_EQ(inserted.status, 200u) << inserted.body;
  EXPECT_EQ(inserted.value.find("status")->as_string(), "done") << inserted.body;
  Answer top =
      ipc("documents_find", s + R"("request":{)" + obj + R"(,"sort":"n desc","limit":1}})");
  EXPECT_EQ(top.value.find("documents")->items()[0].find("key")->as_string(),
            inserted.value.find("value")->as_string());
  Answer malformed =
      ipc("documents_write", s + obj + R"(,"change":{"op":"insert","text":"{ n: "})" + ack);
  EXPECT_NE(malformed.body.find("The document is not valid JSON: "), std::string::npos)
      << malformed.body;
  // A megabyte filter on a numeric field: the server's refusal, its echo of the
  // filter cut to a readable length.
  const std::string huge = "n:" + std::string(std::size_t{1} << 20, '7');
  Answer refused = ipc("documents_find", s + R"("request":{)" + obj + R"(,"filter":)" +
                                             json_text(huge) + R"(,"limit":5}})");
  EXPECT_NE(refused.status, 200u);
  EXPECT_NE(refused.body.find("failed to create query: Value [777"), std::string::npos)
      << refused.body.substr(0, 300);
  EXPECT_LT(refused.body.size(), 8000u) << refused.body.substr(0, 300);

  // An import through the bulk endpoint, read back by a count.
  const fs::path import_csv =
      fs::temp_directory_path() / fmt::format("zv-es-import-{}.csv", ::getpid());
  {
    std::ofstream out(import_csv);
    out << "_id,n,name\n";
    for (int i = 0; i < 30; ++i) out << "i" << i << "," << 5000 + i << ",imported " << i << "\n";
  }
  Answer imported =
      ipc("import_data",
          R"({"sessionId":")" + sid + R"(",)" + obj + R"(,"source":{"type":"csv","path":)" +
              json_text(import_csv.string()) +
              R"(,"options":{}},"mapping":[{"column":"_id","field":0},{"column":"n","field":1},)"
              R"({"column":"name","field":2}],"jobId":"ei1"})");
  fs::remove(import_csv);
  ASSERT_EQ(imported.status, 200u) << imported.body;
  EXPECT_EQ(imported.value.find("status")->as_string(), "done") << imported.body;
  Answer counted =
      run(sid, "GET /" + index + "/_count\n{\"query\":{\"match\":{\"name\":\"imported\"}}}");
  EXPECT_NE(counted.body.find(R"("30")"), std::string::npos) << counted.body;

  // kill_process: a held search of another client, shown by a snapshot, ends by its cancel.
  {
    std::future<std::string> other;
    HeldSearches hold(*this, index);
    other = std::async(std::launch::async, [&] {
      auto c = EsClient::build([&] {
        core::ConnectionRequest r;
        r.profile = std::make_shared<core::ConnConfig>(peer_->config());
        r.password = peer_->password;
        return r;
      }());
      EsRequest search;
      search.method = "POST";
      search.path = "/" + index + "/_search";
      auto got = (*c)->request(search);
      return got ? std::string("answered") : got.error().message;
    });
    hold.wait();
    Answer held = ipc("monitor_snapshot", R"({"sessionId":")" + sid + R"(","longRunningSecs":60})");
    ASSERT_EQ(held.status, 200u) << held.body;
    // Other tests' searches share the cluster: only this index's are counted.
    std::vector<const core::json::Value*> mine;
    for (const auto& p : held.value.find("processes")->items())
      if (const auto* q = p.find("query");
          q && q->is_string() && q->as_string().find("/" + index + "/") != std::string::npos)
        mine.push_back(&p);
    ASSERT_EQ(mine.size(), 1u) << held.body;
    const std::string pid = core::json::to_string(*mine[0]->find("pid"));
    Answer killed =
        ipc("kill_process", R"({"sessionId":")" + sid + R"(","pid":)" + pid +
                                R"(,"terminate":false,"confirmation":{"acknowledged":true}})");
    EXPECT_EQ(killed.status, 200u) << killed.body;
    EXPECT_EQ(other.get(), "task cancelled [by user request]") << killed.body;
  }

  for (const char* path : {"//x", "/a/../_all", "/%2e%2e/_all", "http://evil/_search"}) {
    Answer refused = run(sid, std::string("GET ") + path);
    ASSERT_EQ(refused.status, 200u) << refused.body;
    EXPECT_NE(refused.body.find("The path contains characters that are not allowed."),
              std::string::npos)
        << path << ": " << refused.body;
  }

  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
  EXPECT_EQ(ipc("delete_connection", R"({"id":")" + id + R"("})").status, 200u);
  send("DELETE", "/" + index);
}

// Values the index's mapping refuses: an import that holds some is stored
// but for those, and says how many the cluster rejected and why; the document
// editor's insert of one is the cluster's refusal and stores nothing.
TEST_F(ElasticsearchServeTest, ValuesTheMappingRefusesAreRejectedAndCounted) {
  const std::string index = fmt::format("typed_{}", ::getpid());
  send("PUT", "/" + index,
       R"({"mappings":{"properties":{"n":{"type":"integer"},"at":{"type":"date"}}}})");
  const SavedConnection saved{
      .name = "Elasticsearch", .config = peer_->config(), .password = peer_->password};
  const std::string id = save_connection_id(saved);
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  const std::string s = R"({"sessionId":")" + sid + R"(",)";
  const std::string obj =
      R"("object":{"kind":"table","database":"zv-cluster","schema":null,"name":")" + index +
      R"("})";
  const auto count = [&] {
    Answer counted = run(sid, "GET /" + index + "/_count");
    const auto& rows = counted.value.find("value")
                           ->find("outcomes")
                           ->items()
                           .at(0)
                           .find("result")
                           ->find("rows")
                           ->items();
    return rows.empty() ? std::string("none") : core::json::to_string(rows[0]);
  };

  const fs::path csv = fs::temp_directory_path() / fmt::format("zv-es-typed-{}.csv", ::getpid());
  {
    std::ofstream out(csv);
    out << "_id,n,at\n"
        << "a,1,2024-02-29\n"
        << "b,2147483648,2024-03-01\n"
        << "c,3,2024-02-30\n"
        << "d,4,2024-01-01T10:20:30Z\n";
  }
  Answer imported =
      ipc("import_data",
          s + obj + R"(,"source":{"type":"csv","path":)" + json_text(csv.string()) +
              R"(,"options":{}},"mapping":[{"column":"_id","field":0},{"column":"n","field":1},)"
              R"({"column":"at","field":2}],"jobId":"typed1"})");
  fs::remove(csv);
  EXPECT_NE(imported.body.find("2 of 4 documents were rejected: failed to parse field [n] of type "
                               "[integer] in document with id 'b'"),
            std::string::npos)
      << imported.body;
  EXPECT_NE(count().find(R"("2")"), std::string::npos) << count();

  const std::string ack = R"(,"confirmation":{"acknowledged":true}})";
  for (const std::string& doc :
       {std::string(R"({"n": 2147483648})"), std::string(R"({"n": "abc"})"),
        std::string(R"({"at": "2023-02-29"})")}) {
    Answer refused = ipc("documents_write", s + obj + R"(,"change":{"op":"insert","text":)" +
                                                json_text(doc) + "}" + ack);
    EXPECT_NE(refused.body.find("document_parsing_exception"), std::string::npos)
        << doc << ": " << refused.body;
    EXPECT_EQ(refused.body.find(R"("status":"done")"), std::string::npos) << refused.body;
  }
  EXPECT_NE(count().find(R"("2")"), std::string::npos) << count();
  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
  EXPECT_EQ(ipc("delete_connection", R"({"id":")" + id + R"("})").status, 200u);
  send("DELETE", "/" + index);
}

// The document editor's insert of a field a strict mapping does not know is
// the cluster's refusal, not "done": nothing is stored and the mapping does
// not grow. A document of known fields is inserted.
TEST_F(ElasticsearchServeTest, AnInsertIntoAStrictIndexIsRefusedAndStoresNothing) {
  const std::string index = fmt::format("strict_{}", ::getpid());
  send("PUT", "/" + index,
       R"({"mappings":{"dynamic":"strict","properties":{"k":{"type":"keyword"}}}})");
  const SavedConnection saved{
      .name = "Elasticsearch", .config = peer_->config(), .password = peer_->password};
  const std::string id = save_connection_id(saved);
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  const std::string obj =
      R"("object":{"kind":"table","database":"zv-cluster","schema":null,"name":")" + index +
      R"("})";
  const auto insert = [&](const std::string& doc) {
    return ipc("documents_write", R"({"sessionId":")" + sid + R"(",)" + obj +
                                      R"(,"change":{"op":"insert","text":)" + json_text(doc) +
                                      R"(},"confirmation":{"acknowledged":true}})");
  };
  Answer refused = insert(R"({"k": "a", "extra": 1})");
  EXPECT_NE(refused.status, 200u) << refused.body;
  EXPECT_NE(refused.body.find("strict_dynamic_mapping_exception"), std::string::npos)
      << refused.body;
  EXPECT_NE(refused.body.find("dynamic introduction of [extra] within [_doc] is not allowed"),
            std::string::npos)
      << refused.body;
  EXPECT_EQ(refused.body.find(R"("status":"done")"), std::string::npos) << refused.body;

  Answer mapping = run(sid, "GET /" + index + "/_mapping");
  EXPECT_EQ(mapping.body.find("extra"), std::string::npos) << mapping.body;
  Answer counted = run(sid, "GET /" + index + "/_count");
  const auto& rows =
      counted.value.find("value")->find("outcomes")->items().at(0).find("result")->find("rows");
  ASSERT_NE(rows, nullptr) << counted.body;
  ASSERT_EQ(rows->items().size(), 1u) << counted.body;
  EXPECT_NE(core::json::to_string(rows->items()[0]).find(R"("0")"), std::string::npos)
      << counted.body;

  Answer kept = insert(R"({"k": "a"})");
  EXPECT_EQ(kept.status, 200u) << kept.body;
  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
  EXPECT_EQ(ipc("delete_connection", R"({"id":")" + id + R"("})").status, 200u);
  send("DELETE", "/" + index);
}

// A mapping change of a field's type is the cluster's refusal, shown as an
// error of the statement; the mapping and the checks of that field stay, and
// a new field is still added.
TEST_F(ElasticsearchServeTest, AMappingTypeChangeIsRefusedAndTheFieldStaysChecked) {
  const std::string index = fmt::format("remapped_{}", ::getpid());
  send("PUT", "/" + index, R"({"mappings":{"properties":{"n":{"type":"integer"}}}})");
  const SavedConnection saved{
      .name = "Elasticsearch", .config = peer_->config(), .password = peer_->password};
  const std::string id = save_connection_id(saved);
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  const auto error_of = [&](const Answer& a) -> std::string {
    const core::json::Value* e =
        a.value.find("value")->find("outcomes")->items().at(0).find("error");
    return e && !e->is_null() ? core::json::to_string(*e) : std::string();
  };

  Answer changed = run(sid, "PUT /" + index + "/_mapping\n{\"properties\":{\"n\":{\"type\":\"text\"}}}");
  ASSERT_EQ(changed.status, 200u) << changed.body;
  EXPECT_NE(error_of(changed).find("mapper [n] cannot be changed from type [integer] to [text]"),
            std::string::npos)
      << changed.body;
  Answer added = run(sid, "PUT /" + index + "/_mapping\n{\"properties\":{\"note\":{\"type\":\"text\"}}}");
  EXPECT_EQ(error_of(added), "") << added.body;
  Answer mapping = run(sid, "GET /" + index + "/_mapping");
  EXPECT_NE(mapping.body.find(R"(\"n\":{\"type\":\"integer\"})"), std::string::npos)
      << mapping.body;
  EXPECT_NE(mapping.body.find(R"(\"note\":{\"type\":\"text\"})"), std::string::npos)
      << mapping.body;
  const std::string obj =
      R"("object":{"kind":"table","database":"zv-cluster","schema":null,"name":")" + index +
      R"("})";
  Answer refused = ipc("documents_write", R"({"sessionId":")" + sid + R"(",)" + obj +
                                              R"(,"change":{"op":"insert","text":"{\"n\": \"abc\"}"})"
                                              R"(,"confirmation":{"acknowledged":true}})");
  EXPECT_NE(refused.body.find("document_parsing_exception"), std::string::npos) << refused.body;
  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
  EXPECT_EQ(ipc("delete_connection", R"({"id":")" + id + R"("})").status, 200u);
  send("DELETE", "/" + index);
}

}  // namespace
// An export takes every document of an index, past the server's window of
// 10,000 hits, as a table and as a documents source without a limit.
TEST_F(ElasticsearchServeTest, AnExportTakesEveryDocument) {
  const std::string index = fmt::format("export_{}", ::getpid());
  std::string bulk;
  for (int i = 0; i < 10001; ++i)
    bulk += fmt::format(R"({{"index":{{"_index":"{}","_id":"d{}"}}}})"
                        "\n"
                        R"({{"n":{}}})"
                        "\n",
                        index, i, i);
  send("POST", "/_bulk?refresh=true", bulk, true);
  const std::string sid = open_session(
      {.name = "Elasticsearch", .config = peer_->config(), .password = peer_->password});
  ASSERT_FALSE(sid.empty());
  const std::string object = R"({"kind":"table","database":"zv-cluster","schema":null,"name":")" +
                             index + R"(","parent":null})";
  const ExportCounts all{10001, 10001, 10001, 10001};
  EXPECT_EQ(export_counts(sid, R"({"type":"table","object":)" + object + "}"), all);
  EXPECT_EQ(export_counts(sid, R"({"type":"documents","request":{"object":)" + object +
                                   R"(,"limit":0,"cursor":null}})"),
            all);
  send("DELETE", "/" + index);
}

}  // namespace zv::engines::elasticsearch
