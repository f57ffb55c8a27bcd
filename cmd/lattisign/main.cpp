// lattisign: makes ML-DSA key pairs and signs data, one JSON line per run.
//
//   lattisign gen-key [--algo ML-DSA-65]
//   lattisign sign --key <PEM or -> --data <hex> [--algo ...]
//
// "--key -" reads the PEM from standard input, so that a private key never
// has to appear on a command line that other local users can read.
//
// On failure one line "YYYY/MM/DD HH:MM:SS <error>" goes to standard error,
// nothing to standard output, and the exit status is 1.

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <iterator>
#include <string>

#include "cmd/lattisign/commands.h"

namespace {

constexpr char kAlgoUsage[] = "PQC algorithm, supported: ML-DSA-44, ML-DSA-65, ML-DSA-87";

int FailWith(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  for (char c : text) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

// The parser's text names unexpected arguments; a private key among them
// is left out of the error line.
std::string WithoutKeys(std::string text, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.find("PRIVATE KEY") == std::string_view::npos) continue;
    for (size_t pos = text.find(arg); pos != std::string::npos; pos = text.find(arg, pos)) {
      text.replace(pos, arg.size(), "<private key>");
    }
  }
  return text;
}

int Emit(const base::Result<std::string>& out) {
  if (!out) return FailWith(out.error().message());
  if (std::fwrite(out->data(), 1, out->size(), stdout) != out->size() || std::fflush(stdout) != 0) {
    return FailWith("write output failed: " + std::string(std::strerror(errno)));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Post-quantum key tool", "lattisign"};
  app.require_subcommand(0, 1);  // at most one command per run

  std::string algo(lattisign::kDefaultAlgorithm);
  CLI::App* gen_key = app.add_subcommand("gen-key", "Generate PQC key");
  gen_key->add_option("--algo", algo, kAlgoUsage)->capture_default_str();

  std::string key, data;
  CLI::App* sign = app.add_subcommand("sign", "Sign data");
  sign->add_option("--key", key, "Private key, PEM format")->required();
  sign->add_option("--algo", algo, kAlgoUsage)->capture_default_str();
  sign->add_option("--data", data, "Data to sign, hex string")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return FailWith(WithoutKeys(e.what(), argc, argv));
  }

  if (gen_key->parsed()) return Emit(lattisign::CommandGenKey(algo));
  if (sign->parsed()) {
    if (key == "-") {
      key.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
      if (std::cin.bad()) return FailWith("unmarshal private key failed: read standard input failed");
    }
    auto out = lattisign::CommandSign(key, algo, data);
    ::explicit_bzero(key.data(), key.size());
    return Emit(out);
  }
  std::cout << app.help();
  return 0;
}
