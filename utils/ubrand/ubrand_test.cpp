#include "utils/ubrand/ubrand.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "utils/ubrand/ubrand_testing.h"
#include "utils/vediv/testing.h"

namespace ubrand {
namespace {

using ubrand::testing::Brand;
using ubrand::testing::FakeStorage;
using ubrand::testing::LoadCert;
using vediv::testing::IssuerServer;
using vediv::testing::TempDir;

// Runs first: in a process where Init never ran.
TEST(StoreDeathTest, GetStoreBeforeInit) {
  EXPECT_EXIT(GetStore(), ::testing::ExitedWithCode(2), "ubrand: please init");
}

std::string SourceFile(const std::string& rel) {
  const char* dir = std::getenv("TL_SOURCE_DIR");
  return vediv::testing::ReadFile(std::string(dir ? dir : ".") + "/" + rel);
}

TEST(BundleTest, BuiltinBundleMatchesTheTable) {
  auto bundle = ParseBundle(BuiltinBundle());
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
  EXPECT_EQ(bundle->Version.size(), 14u);
  EXPECT_EQ(bundle->Version.find_first_not_of("0123456789"), std::string::npos);

  // One brand per certificate block, each named after its certificate (the
  // bundle reader refuses a header whose name differs).
  const std::string text(BuiltinBundle());
  size_t blocks = 0;
  for (size_t p = 0; (p = text.find("-----BEGIN CERTIFICATE-----", p)) != std::string::npos; ++p) ++blocks;
  EXPECT_EQ(bundle->Brands.size(), blocks);
  EXPECT_GT(blocks, 100u);

  std::map<std::string, std::pair<std::string, std::string>> table;
  std::istringstream tsv(SourceFile("resources/cabundle/brands.tsv"));
  for (std::string line; std::getline(tsv, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string hash, name, group;
    std::getline(fields, hash, '\t');
    std::getline(fields, name, '\t');
    std::getline(fields, group, '\t');
    table[hash] = {name, group};
  }
  for (const auto& b : bundle->Brands) {
    SCOPED_TRACE(b.CertName);
    ASSERT_TRUE(table.contains(b.Hash));
    EXPECT_EQ(b.BrandName, table[b.Hash].first);
    EXPECT_EQ(b.BrandGroup, table[b.Hash].second);
    EXPECT_FALSE(b.CertName.empty());
    EXPECT_TRUE(b.Cert.IsCA);
  }
}

class BundleFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vediv::testing::MakePki(dir_.path(), R"([
      {"name": "a", "cn": "Alpha Root", "ca": true},
      {"name": "b", "o": "Beta Org", "ca": true}
    ])"));
    a_ = vediv::testing::ReadFile(dir_.File("a.pem"));
    b_ = vediv::testing::ReadFile(dir_.File("b.pem"));
  }
  TempDir dir_;
  std::string a_, b_;
};

TEST_F(BundleFormatTest, Cases) {
  const std::string v = "## CacheVersion: 20240101120000\n";
  struct Case {
    std::string name, text, error;  // error empty: loads
    size_t brands;
  } cases[] = {
      {"good", v + "## A; G; Alpha Root\n" + a_ + "\n##B;H;  Beta Org \n" + b_, "", 2},
      {"empty", "", "", 0},
      {"no version", "## A; G; Alpha Root\n" + a_, "ca pem file broke, version miss", 0},
      {"short version", "## CacheVersion:\n", "ca pem file broke, version miss", 0},
      {"one separator", v + "## A; Alpha Root\n" + a_, "ca pem file broke, brand miss", 0},
      {"more headers", v + "## A; G; Alpha Root\n" + a_ + "## B; H; Beta Org\n", "ca pem file broke, brand not match [len: 1, i: 2]", 0},
      {"name differs", v + "## A; G; Alpha\n" + a_, "ca pem file broke, cert name not match [ (Alpha Root) != (Alpha) ]", 0},
      {"fewer headers", v + "## A; G; Alpha Root\n" + a_ + b_, "ca pem file broke, brand len [(2) != (1)] not match", 0},
      {"not a certificate", v + "## A; G; Alpha Root\n-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "parse cert: ", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = ParseBundle(tc.text);
    if (tc.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      ASSERT_EQ(got->Brands.size(), tc.brands);
      if (tc.brands == 2) {
        EXPECT_EQ(got->Version, "20240101120000");
        EXPECT_EQ(got->Brands[1].BrandName, "B");
        EXPECT_EQ(got->Brands[1].BrandGroup, "H");
        EXPECT_EQ(got->Brands[1].CertName, "Beta Org");
      }
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().message().starts_with(tc.error)) << got.error().message();
    }
  }
}

// Certificates for the chain tests. The storage lists them in this order;
// names ending in _out are made but not stored.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << "python3 issuer server did not start";
    auto url = [&](const std::string& f) { return server_.URL(f); };
    const std::string layout = R"([
      {"name": "root", "cn": "Chain Root", "ca": true},
      {"name": "x_out", "cn": "Outside Root", "ca": true},
      {"name": "ica1", "cn": "ICA One", "issuer": "root", "ca": true},
      {"name": "ica2", "cn": "ICA Two", "issuer": "root", "ca": true},
      {"name": "sa", "cn": "Shared ICA", "issuer": "root", "ca": true},
      {"name": "sb", "cn": "Shared ICA", "issuer": "ica2", "ca": true, "key": "reuse:sa"},
      {"name": "ta", "cn": "Tie ICA", "issuer": "root", "ca": true},
      {"name": "tb", "cn": "Tie ICA B", "issuer": "root", "ca": true, "key": "reuse:ta"},
      {"name": "ea", "cn": "Expired A", "issuer": "root", "ca": true, "days_from": -30, "days_to": -1},
      {"name": "eb", "cn": "Expired B", "issuer": "root", "ca": true, "days_from": -30, "days_to": -1, "key": "reuse:ea"},
      {"name": "hi", "cn": "Hidden ICA", "issuer": "x_out", "ca": true},
      {"name": "hr", "cn": "Hidden Root", "ca": true, "key": "reuse:hi"},
      {"name": "leaf1", "cn": "one.example.com", "issuer": "ica1"},
      {"name": "leaf_s", "cn": "s.example.com", "issuer": "sa"},
      {"name": "leaf_t", "cn": "t.example.com", "issuer": "ta"},
      {"name": "leaf_e", "cn": "e.example.com", "issuer": "ea"},
      {"name": "leaf_h", "cn": "h.example.com", "issuer": "hi"},
      {"name": "noaki", "cn": "noaki.example.com", "issuer": "root", "aki": false},
      {"name": "learn_ica_out", "cn": "Learned ICA", "issuer": "root", "ca": true},
      {"name": "learn_leaf", "cn": "learn.example.com", "issuer": "learn_ica_out", "aia": ")" + url("learn_ica_out.der") + R"("},
      {"name": "unknown_ica_out", "cn": "Unknown ICA", "issuer": "x_out", "ca": true},
      {"name": "unknown_leaf", "cn": "u.example.com", "issuer": "unknown_ica_out", "aia": ")" + url("unknown_ica_out.der") + R"("},
      {"name": "missing_leaf", "cn": "m.example.com", "issuer": "x_out", "aia": ")" + url("missing.der") + R"("},
      {"name": "loop_out", "cn": "Loop ICA", "issuer": "root", "ca": true, "aia": ")" + url("loop_out.der") + R"("},
      {"name": "loop_leaf", "cn": "loop.example.com", "issuer": "loop_out", "aia": ")" + url("loop_out.der") + R"("},
      {"name": "up_ica_out", "cn": "Upward ICA", "issuer": "root", "ca": true, "aia": ")" + url("root.der") + R"("},
      {"name": "up_leaf", "cn": "up.example.com", "issuer": "up_ica_out", "aia": ")" + url("up_ica_out.der") + R"("}
    ])";
    ASSERT_TRUE(vediv::testing::MakePki(dir_.path(), layout));
    LoadedBrands loaded;
    loaded.Version = "20250102030405";
    for (const char* name : {"root", "ica1", "ica2", "sb", "sa", "tb", "ta", "ea", "eb", "hi", "hr"}) {
      CABrand b = Brand(dir_, name);
      b.BrandName = "ChainBrand";
      b.BrandGroup = "ChainGroup";
      loaded.Brands.push_back(std::move(b));
    }
    storage_ = std::make_shared<FakeStorage>(std::move(loaded));
    ASSERT_TRUE(Init(InitOptions{.Storage = storage_}).has_value());
    ASSERT_TRUE(storage_->WaitSaves(1));  // the first rebuild is done
  }

  // The chain of a certificate as names of fixture files.
  std::vector<std::string> Chain(const std::string& name) {
    auto chain = GetStore()->GetCertChain(base::Context(), LoadCert(dir_, name));
    if (!chain) return {chain.error().message()};
    std::vector<std::string> out;
    for (const auto& c : *chain) out.push_back(Name(c.SHA1Hash));
    return out;
  }
  std::string Name(const std::string& hash) {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.path().extension() == ".der" &&
          LoadCert(dir_, entry.path().stem().string()).SHA1Hash == hash) {
        return entry.path().stem().string();
      }
    }
    return hash;
  }
  std::optional<CABrand> Stored(const std::string& name) {
    const std::string hash = LoadCert(dir_, name).SHA1Hash;
    for (auto& b : GetStore()->Brands()) {
      if (b.Hash == hash) return b;
    }
    return std::nullopt;
  }

  TempDir dir_;
  IssuerServer server_{dir_.path()};
  std::shared_ptr<FakeStorage> storage_;
};

TEST_F(StoreTest, ShortestChains) {
  const std::string kFailed = "get cert chain failed";
  struct Case {
    std::string cert;
    std::vector<std::string> want;
  } cases[] = {
      {"leaf1", {"ica1", "root"}},
      {"ica1", {"root"}},
      {"leaf_s", {"sa", "root"}},  // sb comes first but needs one step more
      {"leaf_t", {"tb", "root"}},  // equal lengths: the one indexed first
      {"leaf_e", {"ea"}},          // every candidate expired: the first alone
      {"leaf_h", {"hi"}},          // an intermediate without links hides the root after it
      {"root", {"root"}},
      {"x_out", {kFailed}},        // a root the store lacks: no download
      {"noaki", {kFailed}},
  };
  // The same chains after the first rebuild (SetUp waited for it) and from
  // a new store whose builder has not rebuilt yet: the look-up links the
  // issuer graph itself.
  for (bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "before the first rebuild" : "after the first rebuild");
    if (fresh) {
      ASSERT_TRUE(Init(InitOptions{.Storage = storage_, .RebuildDelay = std::chrono::hours(1)}).has_value());
    }
    const int saves = storage_->saves();
    for (const auto& tc : cases) {
      EXPECT_EQ(Chain(tc.cert), tc.want) << tc.cert;
    }
    EXPECT_EQ(storage_->saves(), saves) << "no rebuild ran meanwhile";
    EXPECT_EQ(GetStore()->Version(), "20250102030405");
    EXPECT_EQ(GetStore()->Brands().size(), 11u);
  }
}

TEST_F(StoreTest, Learning) {
  // The intermediate is downloaded; its issuer is known, so it takes the
  // issuer's brand and joins the store. After the rebuild the chain reaches
  // the root without another download.
  EXPECT_EQ(Chain("learn_leaf"), std::vector<std::string>{"learn_ica_out"});
  auto learned = Stored("learn_ica_out");
  ASSERT_TRUE(learned.has_value());
  EXPECT_EQ(learned->BrandName, "ChainBrand");
  EXPECT_EQ(learned->BrandGroup, "ChainGroup");
  ASSERT_TRUE(storage_->WaitSaves(2));
  EXPECT_EQ(Chain("learn_leaf"), (std::vector<std::string>{"learn_ica_out", "root"}));
  EXPECT_EQ(server_.Requests("learn_ica_out.der"), 1);

  // An intermediate whose issuer nobody knows is returned but not kept.
  EXPECT_EQ(Chain("unknown_leaf"), std::vector<std::string>{"unknown_ica_out"});
  EXPECT_FALSE(Stored("unknown_ica_out").has_value());

  // A failed download is remembered too.
  EXPECT_EQ(Chain("missing_leaf"), std::vector<std::string>{"get cert chain failed"});
  EXPECT_EQ(Chain("missing_leaf"), std::vector<std::string>{"get cert chain failed"});
  EXPECT_EQ(server_.Requests("missing.der"), 1);

  // A CA-issuers URL that names itself ends after a bounded walk.
  EXPECT_EQ(Chain("loop_leaf").size(), 5u);
  EXPECT_EQ(server_.Requests("loop_out.der"), 5);
  EXPECT_FALSE(Chain("loop_leaf").empty());  // now from the store
  EXPECT_EQ(server_.Requests("loop_out.der"), 5);

  // A downloaded root takes the first word of its name; merged with the
  // learned intermediate, it renames the stored root.
  EXPECT_EQ(Chain("up_leaf"), (std::vector<std::string>{"up_ica_out", "root"}));
  EXPECT_EQ(Stored("root")->BrandName, "Chain");
  EXPECT_EQ(Stored("root")->BrandGroup, "Chain");
}

TEST_F(StoreTest, SetBrands) {
  CABrand same = Brand(dir_, "ica1");  // "Other": no change
  CABrand renamed = Brand(dir_, "ica2");
  renamed.BrandName = "New Name";
  CABrand leaf = Brand(dir_, "leaf1");  // not a CA
  CABrand expired = Brand(dir_, "ea");  // stored already; expired CAs are not added
  CABrand fresh = Brand(dir_, "learn_ica_out");
  fresh.BrandName = "";
  GetStore()->SetBrands({same, renamed, leaf, expired, fresh});

  EXPECT_EQ(Stored("ica1")->BrandName, "ChainBrand");
  EXPECT_EQ(Stored("ica2")->BrandName, "New Name");
  EXPECT_EQ(Stored("ica2")->BrandGroup, "ChainGroup");
  EXPECT_FALSE(Stored("leaf1").has_value());
  ASSERT_TRUE(Stored("learn_ica_out").has_value());
  EXPECT_EQ(Stored("learn_ica_out")->BrandName, "Other");
  EXPECT_EQ(GetStore()->Brands().size(), 12u);
  // The new intermediate is linked to its root before SetBrands returns,
  // without waiting for the rebuild, and stays so after it.
  EXPECT_EQ(Chain("learn_leaf"), (std::vector<std::string>{"learn_ica_out", "root"}));
  ASSERT_TRUE(storage_->WaitSaves(2));
  EXPECT_EQ(Chain("learn_leaf"), (std::vector<std::string>{"learn_ica_out", "root"}));
  EXPECT_EQ(server_.Requests("learn_ica_out.der"), 0);

  // A root stored after its intermediate is linked under it at once too.
  GetStore()->SetBrands({Brand(dir_, "unknown_ica_out")});
  GetStore()->SetBrands({Brand(dir_, "x_out")});
  EXPECT_EQ(Chain("unknown_leaf"), (std::vector<std::string>{"unknown_ica_out", "x_out"}));
  EXPECT_EQ(server_.Requests("unknown_ica_out.der"), 0);

  const size_t before = GetStore()->Brands().size();
  auto store = GetStore();
  TempDir other;
  ASSERT_TRUE(vediv::testing::MakePki(other.path(), R"([
    {"name": "old", "cn": "Old CA", "ca": true, "days_from": -30, "days_to": -1}])"));
  store->SetBrands({Brand(other, "old")});
  EXPECT_EQ(store->Brands().size(), before);
}

TEST(InitTest, Sources) {
  TempDir dir;
  ASSERT_TRUE(vediv::testing::MakePki(dir.path(), R"([{"name": "r", "cn": "Only Root", "ca": true}])"));
  const auto builtin = ParseBundle(BuiltinBundle());
  ASSERT_TRUE(builtin.has_value());

  // No storage, and a storage without brands: the built-in bundle.
  for (auto storage : {std::shared_ptr<FakeStorage>(), std::make_shared<FakeStorage>(LoadedBrands{{}, "1"})}) {
    ASSERT_TRUE(Init(InitOptions{.Storage = storage}).has_value());
    EXPECT_EQ(GetStore()->Version(), builtin->Version);
    EXPECT_EQ(GetStore()->Brands().size(), builtin->Brands.size());
  }
  ASSERT_TRUE(Init().has_value());
  EXPECT_EQ(GetStore()->Brands().size(), builtin->Brands.size());

  // A storage with brands: exactly those.
  LoadedBrands one{{Brand(dir, "r")}, "20240102030405"};
  ASSERT_TRUE(Init(InitOptions{.Storage = std::make_shared<FakeStorage>(one)}).has_value());
  EXPECT_EQ(GetStore()->Version(), "20240102030405");
  ASSERT_EQ(GetStore()->Brands().size(), 1u);
  EXPECT_EQ(GetStore()->Brands()[0].CertName, "Only Root");

  // A failing storage: an empty store and the wrapped error.
  auto st = Init(InitOptions{.Storage = std::make_shared<FakeStorage>(base::Error("boom"))});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "ubrand: load built in ca failed: load from ext storage failed: boom");
  EXPECT_TRUE(GetStore()->Brands().empty());
  EXPECT_EQ(GetStore()->GetCertChain(base::Context(), LoadCert(dir, "r")).error().message(), "get cert chain failed");
}

TEST(InitTest, PlatformMap) {
  TempDir dir;
  ASSERT_TRUE(vediv::testing::MakePki(dir.path(), R"([{"name": "r", "cn": "P Root", "ca": true}])"));
  const std::string hash = LoadCert(dir, "r").SHA1Hash;
  ASSERT_TRUE(Init(InitOptions{.PlatformMap = platform::PlatformMap{{hash, 6}}}).has_value());
  EXPECT_EQ(LoadCert(dir, "r").Platforms, 6);
}

// Threads of this process.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A process that ends while the builder thread works ends cleanly: the store
// stops and joins its builder at exit, before OpenSSL's own exit-time
// clean-up (registered earlier, so run later) frees what the builder uses.
// An exit handler registered before Init runs after the store's and finds
// the builder gone.
TEST(InitDeathTest, ExitJoinsTheBuilder) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EXIT(
        {
          static size_t before = ThreadCount();
          std::atexit([] { std::_Exit(ThreadCount() == before ? 0 : 4); });
          if (!Init().has_value()) std::_Exit(3);
          if (ThreadCount() != before + 1) std::_Exit(5);  // the builder runs
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << i;
  }
}

}  // namespace
}  // namespace ubrand
