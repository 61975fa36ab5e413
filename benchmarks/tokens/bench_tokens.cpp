// Lookups per second of the token store with a cache of 500 tokens:
//   BM_LookupUnchanged  - the cache file stays as it is (no parse per lookup)
//   BM_LookupRewritten  - another writer replaces the cache before every lookup
//                         (the rewrite itself is not timed)

#include "SurveyDb/GetToken.h"

#include "SurveyDbFixture.h"

#include <benchmark/benchmark.h>

#include <QtGlobal>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

std::string cache(int version) {
  std::string tokens;
  for (int i = 0; i < 500; ++i) {
    if (i) tokens += ",\n";
    tokens += "        {\"Descr\": \"Token number " + std::to_string(i) + "\", \"Name\": \"TOKEN_" +
              std::to_string(i) + "\", \"Type\": 2, \"Value\": \"" + std::to_string(i * 10 + version) + "\"}";
  }
  return "{\n    \"lastsave\": \"20260101_120000\",\n    \"tokens\": [\n" + tokens +
         "\n    ],\n    \"version\": \"1\"\n}\n";
}

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

void BM_LookupUnchanged(benchmark::State& state) {
  qInstallMessageHandler(quiet);
  surveydb_fixture::SurveyDb fx(false);
  surveydb_fixture::SurveyDb::writeFile(CGetToken::cacheFile(), cache(0));
  CGetToken store;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // older than the racy window
  int sum = 0;
  for (auto _ : state) {
    sum += store.getTokValueInt("TOKEN_250");
    benchmark::DoNotOptimize(sum);
  }
  if (sum != 2500 * static_cast<int>(state.iterations())) state.SkipWithError("wrong value");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupUnchanged);

void BM_LookupRewritten(benchmark::State& state) {
  qInstallMessageHandler(quiet);
  surveydb_fixture::SurveyDb fx(false);
  const std::string path = CGetToken::cacheFile();
  const std::string versions[2] = {cache(1), cache(2)};
  surveydb_fixture::SurveyDb::writeFile(path, versions[0]);
  CGetToken store;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int v = ++n % 2;
    surveydb_fixture::SurveyDb::writeFile(path + ".new", versions[v]);
    std::rename((path + ".new").c_str(), path.c_str());
    state.ResumeTiming();
    const int value = store.getTokValueInt("TOKEN_250");
    if (value != 2500 + v + 1) {
      state.SkipWithError("stale value");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupRewritten);

}  // namespace

BENCHMARK_MAIN();
