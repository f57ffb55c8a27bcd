// The scan routes of the running server against openssl s_server peers on
// 127.0.0.9 (an RSA and an ECDSA certificate, TLS 1.2 only) and 127.0.0.10
// (an RSA leaf sent with its CA). Network scans cover 127.0.0.0/24 only;
// nothing outside the loopback network is ever probed.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/helper/certscan/tls_peer_test.h"
#include "tests/server_harness.h"

namespace {

using json = nlohmann::ordered_json;
using namespace tltest;
using namespace std::chrono_literals;
using certscan::testing::PeerCert;
using certscan::testing::SilentListener;
using certscan::testing::TlsPeers;

class ScanRoutesTest : public ApiTest {
 protected:
  static void SetUpTestSuite() {
    peers_ = new TlsPeers();
    ASSERT_TRUE(peers_->Start());
  }
  // The peers end with the suite.
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }

  // Sends the port as text, not a number, so that the parameter test can pass malformed, negative
  // and overflowing values to the server unchanged.
  json Start(const std::string& host, const std::string& port, const std::string& mode) {
    return Post("/cert/scan", {{"host", host}, {"port", port}, {"mode", mode}});
  }
  // Returns an empty string when the answer has no string id, so a refused start fails through the
  // EXPECT and not through a JSON type exception.
  std::string StartOk(const std::string& host, const std::string& mode) {
    json r = Start(host, std::to_string(peers_->port()), mode);
    EXPECT_EQ(r["code"], 0) << r.dump();
    return r["data"]["id"].is_string() ? r["data"]["id"].get<std::string>() : "";
  }
  // The same route with only an id is a poll: as the tests show, each poll answers only the
  // certificates found since the previous poll.
  json Poll(const std::string& id) { return Post("/cert/scan", {{"id", id}}); }
  // Polls until the scan is done; the certificates of every poll, in order.
  json PollUntilDone(const std::string& id) {
    json certs = json::array();
    bool failed = false;
    // The certificates are gathered across polls because each poll returns only new ones; failed
    // is kept outside the predicate so that a non-zero code stops the wait at once instead of
    // polling until the wait gives up.
    const bool done = helper::testing::WaitUntil([&] {
      json r = Poll(id);
      EXPECT_EQ(r["code"], 0) << r.dump();
      failed = r["code"] != 0;
      for (const auto& c : r["data"]["certs"]) certs.push_back(c);
      return failed || r["data"]["is_done"] == true;
    });
    if (!done || failed) ADD_FAILURE() << "scan " << id << " did not end";
    return certs;
  }
  // cert_hashs takes either "all" or a comma-separated list of hashes, as the tests below send it.
  json Save(const std::string& id, const std::string& hashes) {
    return Post("/cert/scan/save", {{"id", id}, {"cert_hashs", hashes}});
  }
  // A set makes comparisons ignore order but also merges duplicates, which is why tests check list
  // sizes separately.
  static std::set<std::string> Hashes(const json& list, const char* key = "hash") {
    std::set<std::string> out;
    for (const auto& c : list) out.insert(c[key].get<std::string>());
    return out;
  }
  // Reads the info column of the logs table in insertion order through the harness's Sql(), which
  // opens the keystore file directly.
  std::vector<std::string> LogLines() {
    std::vector<std::string> out;
    for (const auto& row : Sql("SELECT info FROM logs ORDER BY id")) out.push_back(row[0].get<std::string>());
    return out;
  }

  static TlsPeers* peers_;
};
TlsPeers* ScanRoutesTest::peers_ = nullptr;

// The display form of certificate dates, e.g. "2030-01-31 12:00:00", unlike the ISO 8601 form of
// start_at.
const std::regex kDisplayTime(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");

TEST_F(ScanRoutesTest, NetworkScanFindsEachCertificateOnceAndSavesThem) {
  json start = Start("127.0.0.9", std::to_string(peers_->port()), "lan");
  ASSERT_EQ(start["code"], 0) << start.dump();
  const json& d = start["data"];
  std::vector<std::string> keys;
  // ordered_json keeps the server's key order, so this checks the order of the fields as well as
  // their presence.
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "domain", "ip", "port", "start_at", "duration",
                                            "evaluate_remain_time", "is_done", "certs"}));
  // A version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(d["id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // A numeric host fills ip and leaves domain empty; a host taken as a name does the reverse, as
  // HostScans shows.
  EXPECT_EQ(d["domain"], "");
  EXPECT_EQ(d["ip"], "127.0.0.9");
  EXPECT_EQ(d["port"], peers_->port());
  EXPECT_TRUE(std::regex_match(d["start_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2}))")))
      << d["start_at"];
  EXPECT_EQ(d["is_done"], false);
  EXPECT_EQ(d["certs"], json::array());
  // 6 * 512 = 3072 seconds: the 512 probes of a network scan, each given the 6 s time-out stated
  // in the cancellation test.
  EXPECT_LE(d["evaluate_remain_time"].get<int>(), 6 * 512);
  const std::string id = d["id"];

  json certs = PollUntilDone(id);
  ASSERT_EQ(certs.size(), 3u) << certs.dump();  // each certificate exactly once
  EXPECT_EQ(Hashes(certs), (std::set<std::string>{peers_->rsa9().sha1, peers_->ec9().sha1, peers_->leaf10().sha1}));
  struct Want {
    const PeerCert* cert;
    std::string ip, cn, issuer, pub, sign;
  };
  // The two .9 certificates are self-signed, so issuer equals common name; the .10 leaf names its
  // CA as issuer.
  for (const Want& w : {Want{&peers_->rsa9(), "127.0.0.9", "scan-rsa.example", "scan-rsa.example", "RSA", "SHA256-RSA"},
                        Want{&peers_->ec9(), "127.0.0.9", "scan-ec.example", "scan-ec.example", "ECDSA", "ECDSA-SHA256"},
                        Want{&peers_->leaf10(), "127.0.0.10", "scan-leaf.example", "Scan Test CA", "RSA",
                             "SHA256-RSA"}}) {
    SCOPED_TRACE(w.cn);
    // The last match wins; c stays null when no hash matches, which the is_object check turns into
    // a failure for this certificate.
    json c;
    for (const auto& x : certs) {
      if (x["hash"] == w.cert->sha1) c = x;
    }
    ASSERT_TRUE(c.is_object());
    keys.clear();
    for (const auto& [k, v] : c.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ip", "hash", "common_name", "issuer", "serial_number", "public_algo",
                                              "sign_algo", "sans", "not_before", "not_after"}));
    EXPECT_EQ(c["ip"], json::array({w.ip}));
    EXPECT_EQ(c["common_name"], w.cn);
    EXPECT_EQ(c["issuer"], w.issuer);
    EXPECT_EQ(c["serial_number"], w.cert->serial);
    EXPECT_EQ(c["public_algo"], w.pub);
    EXPECT_EQ(c["sign_algo"], w.sign);
    EXPECT_EQ(c["sans"], json::array({w.cn, "www." + w.cn}));
    EXPECT_TRUE(std::regex_match(c["not_before"].get<std::string>(), kDisplayTime));
    EXPECT_TRUE(std::regex_match(c["not_after"].get<std::string>(), kDisplayTime));
  }
  // Nothing new since the last poll.
  json again = Poll(id);
  EXPECT_EQ(again["data"]["certs"], json::array());
  EXPECT_EQ(again["data"]["is_done"], true);
  // Once done, the remaining-time estimate drops to 0.
  EXPECT_EQ(again["data"]["evaluate_remain_time"], 0);

  // Saving every chain: the three leaves are new; the CA sent by .10 goes
  // among the CA certificates and is not listed.
  json saved = Save(id, "all");
  ASSERT_EQ(saved["code"], 0) << saved.dump();
  EXPECT_EQ(saved["data"]["exists"], json::array());
  // Every found hash appears in success, and exists is empty because the data folder is fresh for
  // each test.
  EXPECT_EQ(Hashes(saved["data"]["success"]), Hashes(certs));
  for (const auto& h : saved["data"]["success"]) {
    keys.clear();
    for (const auto& [k, v] : h.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"hash", "common_name", "not_before"}));
    EXPECT_TRUE(std::regex_match(h["not_before"].get<std::string>(), kDisplayTime));
  }
  // Only the three leaves are stored as certificates; the CA lands in ca_certs alone.
  EXPECT_EQ(Sql("SELECT hash FROM certs ORDER BY hash").size(), 3u);
  EXPECT_EQ(Sql("SELECT common_name FROM ca_certs"), json::array({json::array({"Scan Test CA"})}));
  std::multiset<std::string> lines;
  for (const auto& l : LogLines()) {
    // Only log lines holding the scan marker text count, so lines written by setup or login do not
    // disturb the comparison; a multiset keeps a doubled line visible.
    if (l.find("扫描") != std::string::npos) lines.insert(l);
  }
  // One line for each stored certificate, the CA included: four in all.
  EXPECT_EQ(lines, (std::multiset<std::string>{"保存来自扫描的证书(scan-rsa.example)", "保存来自扫描的证书(scan-ec.example)",
                                               "保存来自扫描的证书(scan-leaf.example)",
                                               "保存来自扫描的证书(Scan Test CA)"}));

  // Saving again: all three exist, nothing stored, no new line.
  json twice = Save(id, "all");
  ASSERT_EQ(twice["code"], 0) << twice.dump();
  EXPECT_EQ(twice["data"]["success"], json::array());
  EXPECT_EQ(Hashes(twice["data"]["exists"]), Hashes(certs));
  EXPECT_EQ(Sql("SELECT hash FROM certs").size(), 3u);
  std::size_t scan_lines = 0;
  // The bool adds as 0 or 1; a count still at 4 shows the second save logged nothing.
  for (const auto& l : LogLines()) scan_lines += l.find("扫描") != std::string::npos;
  EXPECT_EQ(scan_lines, 4u);

  // A hash that was never found stores nothing and succeeds.
  json none = Save(id, "00AA");
  ASSERT_EQ(none["code"], 0) << none.dump();
  // An unknown hash is neither stored nor reported as existing.
  EXPECT_EQ(none["data"], json::parse(R"({"exists":[],"success":[]})"));
}

TEST_F(ScanRoutesTest, HostScans) {
  // An address with mode web: that host only, both of its certificates.
  const std::string id = StartOk("127.0.0.9", "web");
  json certs = PollUntilDone(id);
  EXPECT_EQ(Hashes(certs), (std::set<std::string>{peers_->rsa9().sha1, peers_->ec9().sha1}));
  EXPECT_EQ(certs.size(), 2u);

  // "id" with "host": a poll, nothing started.
  json poll = Post("/cert/scan", {{"id", id}, {"host", "127.0.0.10"}, {"mode", "web"}});
  ASSERT_EQ(poll["code"], 0) << poll.dump();
  EXPECT_EQ(poll["data"]["id"], id);
  // The answer describes the scan that id names (ip .9), not the host sent with it.
  EXPECT_EQ(poll["data"]["ip"], "127.0.0.9");

  // "127.0.0.10" also passes the name check: it is resolved (no resolver
  // traffic for a numeric name) and its one address probed.
  json named = Start("127.0.0.10", std::to_string(peers_->port()), "web");
  ASSERT_EQ(named["code"], 0) << named.dump();
  EXPECT_EQ(named["data"]["domain"], "127.0.0.10");
  // Taken as a name, the host is reported in domain and ip stays empty.
  EXPECT_EQ(named["data"]["ip"], "");
  const std::string id10 = named["data"]["id"];
  json certs10 = PollUntilDone(id10);
  ASSERT_EQ(certs10.size(), 1u) << certs10.dump();
  EXPECT_EQ(certs10[0]["hash"], peers_->leaf10().sha1);
  EXPECT_EQ(certs10[0]["ip"], json::array({"127.0.0.10"}));

  // Saving chosen hashes: unknown ones are skipped.
  json saved = Save(id10, "FFFF," + peers_->leaf10().sha1);
  ASSERT_EQ(saved["code"], 0) << saved.dump();
  // The unknown "FFFF" shows up neither in success nor in exists.
  EXPECT_EQ(Hashes(saved["data"]["success"]), (std::set<std::string>{peers_->leaf10().sha1}));
  EXPECT_EQ(saved["data"]["exists"], json::array());
}

// Only the latest scan's id is accepted: once a second scan starts, the first id answers 1161 on
// poll, save and cancel, as does an id never issued.
TEST_F(ScanRoutesTest, AStaleIdIsRefused) {
  const std::string first = StartOk("127.0.0.9", "web");
  const std::string second = StartOk("127.0.0.10", "web");
  ASSERT_NE(first, second);
  EXPECT_EQ(Poll(first)["code"], 1161);
  EXPECT_EQ(Save(first, "all")["code"], 1161);
  json cancel = Delete("/cert/scan/cancel?id=" + first);
  EXPECT_EQ(cancel["code"], 1161);
  // Catalogue() reads the zh resource table from the source tree, falling back to the id itself
  // when the entry is absent.
  EXPECT_EQ(cancel["error"], Catalogue("zh", "1161"));
  EXPECT_EQ(Poll("not-a-scan")["code"], 1161);
  // The current scan still answers; cancelling a finished scan answers 200.
  PollUntilDone(second);
  json ok = Delete("/cert/scan/cancel?id=" + second);
  // Cancel answers code 200 with its catalogue text in data, unlike the other routes, which answer
  // 0.
  EXPECT_EQ(ok["code"], 200) << ok.dump();
  EXPECT_EQ(ok["data"], Catalogue("zh", "200"));
  // A repeated cancel answers the same, and the id stays valid for polling.
  EXPECT_EQ(Delete("/cert/scan/cancel?id=" + second)["code"], 200);
  EXPECT_EQ(Poll(second)["code"], 0);
}

TEST_F(ScanRoutesTest, CancellingMidScanEndsItAtOnce) {
  // Every address of the network accepts connections and never answers, so
  // each of the scan's 512 probes would wait for its whole time-out (6 s), at
  // most 128 at once: left alone, the scan runs for 24 s at least.
  const int port = certscan::testing::FreeNetworkPort();
  ASSERT_NE(port, 0);
  std::vector<std::unique_ptr<SilentListener>> silent;
  // One listener for each last byte 0 to 255 of 127.0.0.x, so every address of the scanned /24
  // holds the port open; 24 s is 512 probes / 128 at once = 4 rounds of 6 s.
  for (int last = 0; last < 256; ++last) {
    silent.push_back(std::make_unique<SilentListener>(last, port));
    ASSERT_TRUE(silent.back()->ok()) << last;
  }
  // The clock starts before the start request, so the bound covers the whole scan.
  const auto started = std::chrono::steady_clock::now();
  json start = Start("127.0.0.1", std::to_string(port), "lan");
  ASSERT_EQ(start["code"], 0) << start.dump();
  const std::string id = start["data"]["id"];
  // No probe can end before its 6 s time-out, so the first poll must still see the scan running.
  json running = Poll(id);
  EXPECT_EQ(running["data"]["is_done"], false) << running.dump();
  EXPECT_GT(running["data"]["evaluate_remain_time"].get<int>(), 0);

  json cancel = Delete("/cert/scan/cancel?id=" + id);
  EXPECT_EQ(cancel["code"], 200) << cancel.dump();
  json certs = PollUntilDone(id);
  // Done before the probes could have ended on their own: the cancellation
  // ended them.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 24s);
  // Silent listeners never complete a handshake, so nothing is found.
  EXPECT_EQ(certs, json::array());
  EXPECT_EQ(Delete("/cert/scan/cancel?id=" + id)["code"], 200);
  // Saving from a cancelled scan still succeeds with empty lists.
  EXPECT_EQ(Save(id, "all")["data"], json::parse(R"({"exists":[],"success":[]})"));
}

TEST_F(ScanRoutesTest, ParametersAreCheckedBeforeAnyScan) {
  struct Case {
    std::string host, port, mode;
    int code;
  };
  const std::string p = std::to_string(peers_->port());
  // Each case must be refused with its code and null data: an empty host, a malformed host or ::1
  // in lan mode, a port out of 0..65535 (the 20-digit one exceeds even 64 bits), and a mode that
  // is empty or not in lower case.
  for (const Case& c : std::vector<Case>{{"", p, "web", 1157},
                                         {"bad host", p, "web", 1158},
                                         {"::1", p, "lan", 1158},
                                         {"127.0.0.9", "-1", "web", 1131},
                                         {"127.0.0.9", "70000", "web", 1131},
                                         {"127.0.0.9", "65536", "lan", 1131},
                                         {"127.0.0.9", "99999999999999999999", "web", 1131},
                                         {"127.0.0.9", p, "LAN", 1160},
                                         {"127.0.0.9", p, "", 1160}}) {
    SCOPED_TRACE(c.host + " " + c.port + " " + c.mode);
    json r = Start(c.host, c.port, c.mode);
    EXPECT_EQ(r["code"], c.code) << r.dump();
    EXPECT_EQ(r["data"], nullptr);
  }
  // A port that is missing, malformed or 0 means 443; 65535 is a port.
  for (const auto& [text, want] : std::vector<std::pair<std::string, int>>{
           {"abc", 443}, {"0", 443}, {"", 443}, {"65535", 65535}}) {
    // Each accepted start begins a new scan and makes the previous id stale, which the rest of
    // this test never reuses.
    json r = Start("127.0.0.9", text, "web");
    ASSERT_EQ(r["code"], 0) << text << " " << r.dump();
    EXPECT_EQ(r["data"]["port"], want) << text;
  }
  // A missing id or hash list on save, and a missing or empty id on cancel, answer 1000, apart
  // from the 1161 of an unknown id.
  EXPECT_EQ(Save("", "all")["code"], 1000);
  EXPECT_EQ(Save("some-id", "")["code"], 1000);
  EXPECT_EQ(Delete("/cert/scan/cancel")["code"], 1000);
  EXPECT_EQ(Delete("/cert/scan/cancel?id=")["code"], 1000);
}

}  // namespace
