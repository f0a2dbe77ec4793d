// zv-fake-mongo: the fake MongoDB peer as a program, for scripts/start-test-peers,
// serve-mode tests and a person trying the program.
//   zv-fake-mongo --port P [--user U] [--tls-cert F --tls-key F]
// The password comes from the environment (ZV_FAKE_MONGO_PASSWORD), never the
// command line, which other users can read. Prints "ready PORT" once it listens
// and runs until SIGTERM or SIGINT.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_mongo/fake_mongo.h"

int main(int argc, char** argv) {
  zv::testing::fake_mongo::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--port") {
      options.port = static_cast<std::uint16_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (flag == "--user") {
      options.user = value;
    } else if (flag == "--tls-cert") {
      options.tls_cert_file = value;
    } else if (flag == "--tls-key") {
      options.tls_key_file = value;
    } else {
      std::fprintf(stderr, "zv-fake-mongo: unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  if (const char* pw = std::getenv("ZV_FAKE_MONGO_PASSWORD")) options.password = pw;

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Blocked before any thread starts, so that only sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  namespace fm = zv::testing::fake_mongo;
  auto fake = fm::FakeMongo::start(options);
  if (!fake) return 1;
  fake->on("find", [](const fm::Request& r) {
    bson_iter_t it;
    const std::string collection =
        bson_iter_init_find(&it, r.doc.get(), "find") && BSON_ITER_HOLDS_UTF8(&it)
            ? bson_iter_utf8(&it, nullptr)
            : "";
    if (collection == "slow") return fm::Action::hold();
    std::vector<fm::Bson> docs;
    if (collection == "numbers") {
      for (int i = 1; i <= 2500; ++i) {
        fm::Bson d(bson_new());
        BSON_APPEND_INT32(d.get(), "_id", i);
        BSON_APPEND_INT32(d.get(), "n", i);
        docs.push_back(std::move(d));
      }
    }
    return fm::Action::cursor(std::move(docs));
  });
  // Writes report every statement of the command as applied.
  const auto applied = [](const char* list) {
    return [list](const fm::Request& r) {
      bson_iter_t it, child;
      std::int32_t n = 0;
      if (bson_iter_init_find(&it, r.doc.get(), list) && BSON_ITER_HOLDS_ARRAY(&it) &&
          bson_iter_recurse(&it, &child)) {
        while (bson_iter_next(&child)) ++n;
      }
      fm::Bson reply(bson_new());
      BSON_APPEND_INT32(reply.get(), "n", n);
      return fm::Action::reply(std::move(reply));
    };
  };
  fake->on("insert", applied("documents"));
  fake->on("update", applied("updates"));
  fake->on("delete", applied("deletes"));
  // The catalog of the `numbers` collection (and a view over it) for the
  // explorer, structure, document browser and monitor.
  fake->on("listDatabases", [](const fm::Request&) {
    return fm::Action::reply_json(R"({"databases": [{"name": "admin"}, {"name": "zv_test"}]})");
  });
  fake->on("listCollections", [](const fm::Request& r) {
    std::vector<fm::Bson> v;
    v.push_back(fm::from_json(R"({"name": "numbers", "type": "collection", "options": {}})"));
    v.push_back(fm::from_json(
        R"({"name": "evens", "type": "view", "options": {"viewOn": "numbers", "pipeline": []}})"));
    // Filtered by name when the filter names one exactly.
    bson_iter_t it;
    if (bson_iter_init_find(&it, r.doc.get(), "filter") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
      bson_iter_t name;
      if (bson_iter_recurse(&it, &name) && bson_iter_find(&name, "name") &&
          BSON_ITER_HOLDS_UTF8(&name)) {
        const std::string wanted = bson_iter_utf8(&name, nullptr);
        std::vector<fm::Bson> kept;
        for (auto& d : v) {
          bson_iter_t n;
          if (bson_iter_init_find(&n, d.get(), "name") && wanted == bson_iter_utf8(&n, nullptr)) {
            kept.push_back(std::move(d));
          }
        }
        v = std::move(kept);
      }
    }
    return fm::Action::cursor(std::move(v));
  });
  fake->on("count", [](const fm::Request&) { return fm::Action::reply_json(R"({"n": 2500})"); });
  fake->on("listIndexes", [](const fm::Request&) {
    std::vector<fm::Bson> v;
    v.push_back(fm::from_json(R"({"v": 2, "key": {"_id": 1}, "name": "_id_"})"));
    return fm::Action::cursor(std::move(v));
  });
  fake->on("aggregate", [](const fm::Request& r) {
    bson_iter_t it, stages, stage;
    std::string first;
    if (bson_iter_init_find(&it, r.doc.get(), "pipeline") && BSON_ITER_HOLDS_ARRAY(&it) &&
        bson_iter_recurse(&it, &stages) && bson_iter_next(&stages) &&
        BSON_ITER_HOLDS_DOCUMENT(&stages) && bson_iter_recurse(&stages, &stage) &&
        bson_iter_next(&stage)) {
      first = bson_iter_key(&stage);
    }
    if (first == "$currentOp") return fm::Action::builtin();
    std::vector<fm::Bson> v;
    if (first == "$collStats") {
      v.push_back(fm::from_json(
          R"({"storageStats": {"storageSize": 8192, "totalIndexSize": 4096, "count": 2500, "indexSizes": {"_id_": 4096}}})"));
    } else {
      for (int i = 1; i <= 100; ++i) {
        fm::Bson d(bson_new());
        BSON_APPEND_INT32(d.get(), "_id", i);
        BSON_APPEND_INT32(d.get(), "n", i);
        v.push_back(std::move(d));
      }
    }
    return fm::Action::cursor(std::move(v));
  });
  std::printf("ready %u\n", fake->port());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  fake->stop();
  return 0;
}
