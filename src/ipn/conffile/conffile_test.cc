// The configuration file from bytes to preference edit: what loads, what
// each refusal says, the cloud VM's user data from a metadata service of
// the test's own, and the edit each file stands for.

#include "ipn/conffile/conffile.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "platform/sync/mutex.h"
#include "vdtest/httpserver/live_server.h"
#include "vdtest/tempdir/temp_dir.h"

namespace vd::conffile {
namespace {

namespace http = platform::http;

// What the test's metadata service answers.
struct metadataService {
  // Taken by the handlers and by the test body, which sets the answers before a load and reads the
  // recorded headers after it.
  platform::Mutex mu;
  int token_status GUARDED_BY(mu) = 200;
  int data_status GUARDED_BY(mu) = 200;
  std::string data GUARDED_BY(mu);
  std::string token_ttl GUARDED_BY(mu);     // the header of the last token request
  std::string token_method GUARDED_BY(mu);  // its method
  std::string data_token GUARDED_BY(mu);    // the token the last data request carried

  // The handlers keep a pointer to this object, so it has to outlive the server they are
  // registered on.
  void Serve(vdtest::LiveServer& s) {
    s.mux.HandleFunc("/latest/api/token", [this](http::ResponseWriter& w, http::Request& r) {
      platform::MutexLock lock(mu);
      token_ttl = r.header.Get("X-aws-ec2-metadata-token-ttl-seconds");
      token_method = r.method;
      // The token body is sent whatever the status, so a client that ignored a 403 would pick up a
      // token it should not use. The white space around tok-1 has to be trimmed by the client,
      // since the data request is expected to carry the bare word.
      w.WriteHeader(token_status);
      (void)w.Write(" tok-1\n");
    });
    s.mux.HandleFunc("/latest/user-data", [this](http::ResponseWriter& w, http::Request& r) {
      platform::MutexLock lock(mu);
      // Stays empty when the request has no such header, which is how the table recognises a
      // request without a token.
      data_token = r.header.Get("X-aws-ec2-metadata-token");
      w.WriteHeader(data_status);
      (void)w.Write(data);
    });
  }
};

// Gives each test a metadata service and a directory of its own. The members are destroyed in
// reverse order, so the server goes before md, whose address its handlers hold.
class ConffileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Handlers first, then the start, then the address: the base URL is taken from the running
    // server.
    md.Serve(server);
    server.Start();
    SetMetadataBaseForTest(server.URL(""));
  }
  // The base address is shared by the whole process, so it is put back for tests that run later.
  void TearDown() override { SetMetadataBaseForTest("http://169.254.169.254"); }

  vdtest::TempDir dir{"vd-conffile"};
  metadataService md;
  vdtest::LiveServer server;
};

// What a file with nothing but a version gives. It is not a blank edit: WantRunning, the services
// and the two relay members are set whatever the file says, so loading such a file clears the last
// three.
constexpr const char* kEmptyEdit =
    "MaskedPrefs{WantRunning=true AdvertiseServices=[] RelayServerPort=<nil> RelayServerStaticEndpoints=[]}";

TEST_F(ConffileTest, FilesLoadOrSayWhyNotAndBecomeEdits) {
  // One row follows a file through both stages. A row with load_err stops after Load, one with
  // prefs_err stops after ToPrefs, and the others have to reach the exact edit. The two statuses
  // matter only to rows with vm set.
  struct Case {
    const char* name;
    std::string body;  // the file; for the VM's user data, what the service serves
    bool vm = false;
    int token_status = 200, data_status = 200;
    std::string load_err;   // a part of the load's error; empty: it loads
    std::string prefs_err;  // ToPrefs' error
    std::string edit;       // the edit's summary
  };
  const Case cases[] = {
      {"comments and a trailing comma",
       "{\"version\": \"alpha0\", // the only version\n  /* a node */ \"Hostname\": \"kiosk\",\n}", false, 200, 200,
       "", "",
       "MaskedPrefs{WantRunning=true Hostname=\"kiosk\" AdvertiseServices=[] RelayServerPort=<nil> "
       "RelayServerStaticEndpoints=[]}"},
      {"an empty body at the version", "{\"version\": \"alpha0\"}", false, 200, 200, "", "", kEmptyEdit},
      {"member names without regard to case", "{\"VERSION\": \"alpha0\", \"ACCEPTDNS\": true, \"hostname\": \"h\"}",
       false, 200, 200, "", "",
       "MaskedPrefs{CorpDNS=true WantRunning=true Hostname=\"h\" AdvertiseServices=[] RelayServerPort=<nil> "
       "RelayServerStaticEndpoints=[]}"},
      {"no version", "{\"Hostname\": \"h\"}", false, 200, 200, "no \"version\" field defined", "", ""},
      {"another version", "{\"version\": \"alpha1\"}", false, 200, 200,
       "unsupported \"version\" value \"alpha1\"; want \"alpha0\" for now", "", ""},
      {"a member the model lacks", "{\"version\": \"alpha0\", \"Bogus\": 1}", false, 200, 200,
       "json: unknown field \"Bogus\"", "", ""},
      {"a value of the wrong kind", "{\"version\": \"alpha0\", \"Enabled\": \"yes\"}", false, 200, 200,
       "error parsing config file ", "", ""},
      {"two objects one after another", "{\"version\": \"alpha0\"}\n{\"version\": \"alpha0\"}", false, 200, 200,
       "trailing data after JSON object", "", ""},
      {"not JSON with comments", "{\"version\": \"alpha0\", Hostname: \"h\"}", false, 200, 200,
       "neither JSON with comments nor JSON: invalid character \"H\" at offset 22", "", ""},
      {"an unterminated comment", "{\"version\": \"alpha0\"} /* ", false, 200, 200,
       "neither JSON with comments nor JSON: unterminated block comment", "", ""},
      {"user data of the VM", "{\"version\": \"alpha0\", \"Enabled\": false}", true, 200, 200, "", "",
       "MaskedPrefs{WantRunning=false AdvertiseServices=[] RelayServerPort=<nil> RelayServerStaticEndpoints=[]}"},
      {"user data without a token", "{\"version\": \"alpha0\"}", true, 403, 200, "", "", kEmptyEdit},
      {"no user data", "", true, 200, 404, "no config present: 404 Not Found", "", ""},
      {"no user data and no token", "", true, 403, 404,
       "no config present: failed to get VM user data: 404 Not Found; also failed to get metadata token: failed to "
       "get metadata token: 403 Forbidden", "", ""},
      {"enabled null is enabled", "{\"version\": \"alpha0\", \"Enabled\": null}", false, 200, 200, "", "",
       kEmptyEdit},
      {"acceptDNS null is supplied and false", "{\"version\": \"alpha0\", \"acceptDNS\": null}", false, 200, 200, "",
       "",
       "MaskedPrefs{CorpDNS=false WantRunning=true AdvertiseServices=[] RelayServerPort=<nil> "
       "RelayServerStaticEndpoints=[]}"},
      {"an exit node by IPv4 address", "{\"version\": \"alpha0\", \"exitNode\": \"100.64.0.7\"}", false, 200, 200, "",
       "",
       "MaskedPrefs{ExitNodeIP=100.64.0.7 WantRunning=true AdvertiseServices=[] RelayServerPort=<nil> "
       "RelayServerStaticEndpoints=[]}"},
      {"an exit node by IPv6 address", "{\"version\": \"alpha0\", \"exitNode\": \"fd7a:115c:a1e0::7\"}", false, 200,
       200, "", "",
       "MaskedPrefs{ExitNodeIP=fd7a:115c:a1e0::7 WantRunning=true AdvertiseServices=[] RelayServerPort=<nil> "
       "RelayServerStaticEndpoints=[]}"},
      {"an exit node by stable ID", "{\"version\": \"alpha0\", \"exitNode\": \"nStable7\"}", false, 200, 200, "", "",
       "MaskedPrefs{ExitNodeID=\"nStable7\" WantRunning=true AdvertiseServices=[] RelayServerPort=<nil> "
       "RelayServerStaticEndpoints=[]}"},
      {"routes with bits beyond their length",
       "{\"version\": \"alpha0\", \"AdvertiseRoutes\": [\"10.0.0.1/24\", \"192.168.1.0/24\", \"fd00::1/64\"]}",
       false, 200, 200, "",
       "route 10.0.0.1/24 has non-address bits set; expected 10.0.0.0/24\n"
       "route fd00::1/64 has non-address bits set; expected fd00::/64", ""},
      {"an exit node offered beside a route",
       "{\"version\": \"alpha0\", \"AdvertiseExitNode\": true, \"AdvertiseRoutes\": [\"10.0.0.0/8\"]}", false, 200,
       200, "", "",
       "MaskedPrefs{WantRunning=true AdvertiseRoutes=[10.0.0.0/8 0.0.0.0/0 ::/0] AdvertiseServices=[] "
       "RelayServerPort=<nil> RelayServerStaticEndpoints=[]}"},
      {"an exit node offered alone", "{\"version\": \"alpha0\", \"AdvertiseExitNode\": true}", false, 200, 200, "", "",
       "MaskedPrefs{WantRunning=true AdvertiseRoutes=[0.0.0.0/0 ::/0] AdvertiseServices=[] RelayServerPort=<nil> "
       "RelayServerStaticEndpoints=[]}"},
      {"an empty route list counts", "{\"version\": \"alpha0\", \"AdvertiseRoutes\": []}", false, 200, 200, "", "",
       "MaskedPrefs{WantRunning=true AdvertiseRoutes=[] AdvertiseServices=[] RelayServerPort=<nil> "
       "RelayServerStaticEndpoints=[]}"},
      {"an empty auth key leaves the login alone", "{\"version\": \"alpha0\", \"AuthKey\": \"\"}", false, 200, 200,
       "", "", kEmptyEdit},
      {"an auth key logs in", "{\"version\": \"alpha0\", \"AuthKey\": \"key-1\"}", false, 200, 200, "", "",
       "MaskedPrefs{WantRunning=true LoggedOut=false AdvertiseServices=[] RelayServerPort=<nil> "
       "RelayServerStaticEndpoints=[]}"},
      {"an unknown netfilter mode", "{\"version\": \"alpha0\", \"NetfilterMode\": \"sideways\"}", false, 200, 200, "",
       "unknown netfilter mode \"sideways\"", ""},
      {"the rest of the members",
       "{\"version\": \"alpha0\", \"ServerURL\": \"\", \"OperatorUser\": \"op\", \"acceptRoutes\": false,"
       " \"allowLANWhileUsingExitNode\": true, \"DisableSNAT\": true, \"NoStatefulFiltering\": false,"
       " \"NetfilterMode\": \"nodivert\", \"PostureChecking\": true, \"RunSSHServer\": false,"
       " \"RunWebClient\": true, \"ShieldsUp\": true, \"RemoteConfig\": true,"
       " \"AutoUpdate\": {\"Check\": true, \"Apply\": false}, \"AppConnector\": {\"Advertise\": true},"
       " \"AdvertiseServices\": [\"svc:web\"], \"RelayServerPort\": 7000,"
       " \"RelayServerStaticEndpoints\": [\"192.0.2.1:7000\"], \"StaticEndpoints\": [\"192.0.2.9:41641\"],"
       " \"Locked\": false}",
       false, 200, 200, "", "",
       "MaskedPrefs{ControlURL=\"\" RouteAll=false ExitNodeAllowLANAccess=true RunSSH=false RunWebClient=true "
       "WantRunning=true ShieldsUp=true AdvertiseServices=[\"svc:web\"] NoSNAT=true NoStatefulFiltering=\"false\" "
       "NetfilterMode=nodivert OperatorUser=\"op\" AutoUpdate={Check=true Apply=false} "
       "AppConnector={Advertise:true} PostureChecking=true RemoteConfig=true RelayServerPort=7000 "
       "RelayServerStaticEndpoints=[192.0.2.1:7000]}"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure, as all rows share the assertions below.
    SCOPED_TRACE(c.name);
    std::string path;
    if (c.vm) {
      // The lock ends with this block, before Load: the handlers take the same mutex, so holding
      // it during the requests would block them.
      platform::MutexLock lock(md.mu);
      md.token_status = c.token_status;
      md.data_status = c.data_status;
      md.data = c.body;
      path = std::string(kVMUserDataPath);
    } else {
      // The file is written anew for each row under one name.
      path = dir.WriteFile("node.conf", c.body);
    }
    auto loaded = Load(path);
    if (!c.load_err.empty()) {
      ASSERT_FALSE(loaded.ok());
      // Compares a part only, since many messages include the path of the temporary directory.
      EXPECT_NE(loaded.error().Message().find(c.load_err), std::string::npos) << loaded.error().Message();
      // Every failing VM row fails while reading, never while parsing, so each error has to wrap
      // ErrNoConfig.
      if (c.vm) {
        EXPECT_TRUE(platform::Is(loaded.error(), ErrNoConfig));
      }
      // There is no value to look at after a failed load.
      continue;
    }
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    EXPECT_EQ(loaded->Path, path);
    // Raw keeps comments and trailing commas; only Std is rewritten.
    EXPECT_EQ(loaded->Raw, c.body);
    // Equal sizes show that comments and commas were blanked out rather than removed, which keeps
    // the offsets in later parse errors true to the file.
    EXPECT_EQ(loaded->Std.size(), c.body.size());
    EXPECT_EQ(loaded->Version, "alpha0");
    if (c.vm) {
      // Taken again because the handlers wrote these fields under the same lock.
      platform::MutexLock lock(md.mu);
      EXPECT_EQ(md.token_method, "PUT");
      EXPECT_EQ(md.token_ttl, "300");
      // After a refused token the data request is still made, but without a token, even though the
      // refusal had tok-1 in its body.
      EXPECT_EQ(md.data_token, c.token_status == 200 ? "tok-1" : "");
    }
    auto edit = ipn::ConfigVAlpha::ToPrefs(&loaded->Parsed);
    // These files load without complaint; their values are refused only when they are turned into
    // preferences.
    if (!c.prefs_err.empty()) {
      ASSERT_FALSE(edit.ok());
      // Compared in full, as this message has no path in it. For the routes that includes the line
      // break between the two errors.
      EXPECT_EQ(edit.error().Message(), c.prefs_err);
      continue;
    }
    ASSERT_TRUE(edit.ok()) << edit.error().Message();
    // The summary lists just the members marked as set, so an exact match also catches one that
    // was set without need.
    EXPECT_EQ(edit->Pretty(), c.edit);
  }
}

// Covers the file side of the read failures; the table above has only those of the metadata
// service.
TEST_F(ConffileTest, AMissingFileIsNoConfig) {
  auto loaded = Load(dir.Path("absent.conf"));
  ASSERT_FALSE(loaded.ok());
  EXPECT_TRUE(platform::Is(loaded.error(), ErrNoConfig)) << loaded.error().Message();
  // Only the start is fixed, since the rest carries the system's own error text.
  EXPECT_TRUE(loaded.error().Message().starts_with("no config present: ")) << loaded.error().Message();
}

// Unlike a file that holds only a version, a null record sets nothing at all, not even
// WantRunning.
TEST(ToPrefsTest, AnAbsentRecordIsAnEmptyEdit) {
  auto edit = ipn::ConfigVAlpha::ToPrefs(nullptr);
  ASSERT_TRUE(edit.ok());
  EXPECT_EQ(edit->Pretty(), "MaskedPrefs{}");
}

// Tests the rewriting by itself, including inputs that Load would refuse later, such as a
// top-level array.
TEST(StandardizeTest, CommentsAndTrailingCommasBecomeSpaces) {
  struct Case {
    std::string in, out, err;
  };
  // In "[1, 2, ]" the comma at offset 5 becomes a space and the text stays 8 bytes long. The line
  // comment "// head" turns into seven spaces while its newline stays. Comment marks inside
  // strings are left alone, also after an escaped quote. In the failing rows the offset is where
  // reading stopped: "[1,,]" fails at its second comma, offset 3, and the unterminated string at
  // 5, its length. Of 2000 opening brackets the first 1000, offsets 0 to 999, are accepted.
  const Case cases[] = {
      {"[1, 2, ]", "[1, 2  ]", ""},
      {"{\"a\": \"// not a comment\", /* c */ \"b\": [1,],}",
       "{\"a\": \"// not a comment\",         \"b\": [1 ] }", ""},
      {"// head\n{\"a\":1}", "       \n{\"a\":1}", ""},
      {"{\"a\": \"esc \\\" /*\"}", "{\"a\": \"esc \\\" /*\"}", ""},
      {"", "", "unexpected end of input at offset 0"},
      {"[1,,]", "", "invalid character \",\" at offset 3"},
      {"{\"a\" 1}", "", "invalid character \"1\" at offset 5"},
      {"\"open", "", "unterminated string at offset 5"},
      {std::string(2000, '['), "", "nesting too deep at offset 1000"},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters so that the row of 2000 brackets does not flood the output.
    SCOPED_TRACE(c.in.substr(0, 40));
    auto got = Standardize(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      // The whole message is compared, so the offset is checked along with the wording.
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.out);
  }
}

}  // namespace
}  // namespace vd::conffile
