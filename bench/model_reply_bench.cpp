// A model's reply of 32 MB, as the loopback model server sends it, read by
// chat_json, beside the whole-value reading it replaced.
//
//   ModelReply/ChatJson/S      chat_json on a 32 MB reply of shape S:
//                              0 "{}" padding beside the message,
//                              1 "0" padding beside the message,
//                              2 "{}" padding inside the model's object
//                              (aim: at most 5 s and 256 MB of growth)
//   ModelReply/WholeValue/K    the whole-value reader on a reply of K KB of
//                              "{}" padding: the reading as it was, whose time
//                              grows with the square of the "{}"s, so only
//                              small replies are timed
//
// Each reports `growth_MB` (memory_growth.h) of one more run in a child.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixtures/model_server.h"
#include "memory_growth.h"
#include "services/llm.h"
#include "services/store.h"

namespace {

using quenlith::testing::ModelServer;

std::string padding(std::string_view item, std::size_t size) {
  std::string out;
  out.reserve(size);
  while (out.size() + item.size() + 1 < size) {
    out += item;
    out += ',';
  }
  return out + std::string(item);
}

const std::string kContent = R"({\"subject\":\"s\",\"body\":\"b\"})";

std::string reply_of_shape(int shape) {
  const std::size_t size = std::size_t{31} << 20;
  switch (shape) {
    case 0:
      return R"({"pad":[)" + padding("{}", size) + R"(],"message":{"content":")" + kContent +
             R"("}})";
    case 1:
      return R"({"message":{"content":")" + kContent + R"("},"pad":[)" + padding("0", size) + "]}";
    default:
      return R"({"message":{"content":"{\"subject\":\"s\",\"pad\":[)" + padding("{}", size) +
             R"(],\"body\":\"b\"}"}})";
  }
}

const nlohmann::json kSchema = nlohmann::json::parse(
    R"({"type":"object","properties":{"subject":{"type":"string"},"body":{"type":"string"}}})");

void BM_ModelReply_ChatJson(benchmark::State& state) {
  ModelServer server;
  server.answer("POST", "/api/chat", ModelServer::raw(200, reply_of_shape(state.range(0))));
  const auto config = server.ollama_config();
  for (auto _ : state) {
    auto r = quenlith::services::chat_json(config, "system", "user", kSchema);
    if (!r.ok() || r->value("subject", "") != "s") {
      std::fprintf(stderr, "model_reply_bench: %s\n",
                   r.ok() ? r->dump().c_str() : r.error().c_str());
      std::exit(1);
    }
  }
  state.counters["growth_MB"] = quenlith::bench::growth_mb(
      [&] { benchmark::DoNotOptimize(quenlith::services::chat_json(config, "s", "u", kSchema)); });
}

void BM_ModelReply_WholeValue(benchmark::State& state) {
  const std::string reply = R"({"pad":[)" + padding("{}", std::size_t(state.range(0)) << 10) +
                            R"(],"message":{"content":")" + kContent + R"("}})";
  for (auto _ : state) {
    auto v = quenlith::services::read_json_value(reply);
    benchmark::DoNotOptimize(v);
  }
  state.counters["growth_MB"] = quenlith::bench::growth_mb(
      [&] { benchmark::DoNotOptimize(quenlith::services::read_json_value(reply)); });
}

}  // namespace

BENCHMARK(BM_ModelReply_ChatJson)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ModelReply_WholeValue)
    ->Arg(128)
    ->Arg(256)
    ->Arg(512)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK_MAIN();
