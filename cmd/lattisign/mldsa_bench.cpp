// Key generation, signing and verification for the three parameter sets.
// bench.py runs this beside Python's cryptography package.
#include <benchmark/benchmark.h>

#include <string>

#include "cmd/lattisign/keccak.h"
#include "cmd/lattisign/mldsa.h"

namespace lattisign::mldsa {
namespace {

constexpr size_t kMessageBytes = 1024;  // about the size of a certificate request

std::string Seed(int i) { return std::string(kSeedBytes, static_cast<char>(i)); }

void BM_KeyGen(benchmark::State& state) {
  auto set = static_cast<ParamSet>(state.range(0));
  std::string pk, sk;
  int i = 0;
  for (auto _ : state) {
    GenerateKey(set, Seed(++i), &pk, &sk);
    benchmark::DoNotOptimize(pk.data());
  }
}

// Signing time varies with the number of rejected attempts, so the
// benchmark cycles through many messages.
void BM_Sign(benchmark::State& state) {
  auto set = static_cast<ParamSet>(state.range(0));
  std::string pk, sk;
  GenerateKey(set, Seed(1), &pk, &sk);
  std::string msg(kMessageBytes, 'm');
  uint32_t i = 0;
  for (auto _ : state) {
    ++i;
    msg.replace(0, sizeof i, reinterpret_cast<const char*>(&i), sizeof i);
    std::string sig = Sign(set, sk, msg);
    benchmark::DoNotOptimize(sig.data());
  }
}

void BM_Verify(benchmark::State& state) {
  auto set = static_cast<ParamSet>(state.range(0));
  std::string pk, sk;
  GenerateKey(set, Seed(1), &pk, &sk);
  std::string msg(kMessageBytes, 'm');
  std::string sig = Sign(set, sk, msg);
  for (auto _ : state) {
    bool ok = Verify(set, pk, msg, sig);
    benchmark::DoNotOptimize(ok);
  }
}

void BM_KeccakF1600(benchmark::State& state) {
  uint64_t st[25] = {};
  for (auto _ : state) {
    KeccakF1600(st);
    benchmark::DoNotOptimize(st);
  }
}

// Four states at once; compare with four times BM_KeccakF1600.
void BM_KeccakF1600x4(benchmark::State& state) {
  Lanes4 st[25] = {};
  for (auto _ : state) {
    KeccakF1600x4(st);
    benchmark::DoNotOptimize(st);
  }
}

#define TL_SETS ->ArgName("set")->Arg(kMLDSA44)->Arg(kMLDSA65)->Arg(kMLDSA87)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_KeyGen) TL_SETS;
BENCHMARK(BM_Sign) TL_SETS;
BENCHMARK(BM_Verify) TL_SETS;
BENCHMARK(BM_KeccakF1600);
BENCHMARK(BM_KeccakF1600x4);

}  // namespace
}  // namespace lattisign::mldsa

BENCHMARK_MAIN();
