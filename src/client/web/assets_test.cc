/*
 * Checks file serving from the inside out: ServeFile's choice between stored variants, the
 * stamping of modification times, and then the handlers that assets.cc builds from them. The
 * CompServe tests run on the small tree in Store, whose contents are marked by variant so that a
 * body shows which one was sent. The Assets tests use the real compiled-in tree, so they also
 * check that the built page, its script and the policy hash agree. Requests go straight to the
 * functions and are captured by a ResponseRecorder, with no listening server.
 */
#include "client/web/assets.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "client/web/buildtime.h"
#include "client/web/compserve.h"
#include "client/web/embedded.h"
#include "client/web/testing.h"
#include "platform/crypto/sha.h"
#include "platform/encoding/base64.h"
#include "platform/fs/fs.h"
#include "platform/http/header.h"
#include "platform/zstd/zstd.h"

namespace vd::web {
namespace {

using compserve::File;
using compserve::MapFS;
using webtest::MakeRequest;

const std::string kPlain = "0123456789abcdefghijklmnopqrstuvwxyz";

std::string Zstd(std::string_view s) {
  std::vector<uint8_t> out;
  platform::zstd::AppendCompress(out, platform::zstd::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  return std::string(out.begin(), out.end());
}

std::string Gzip(std::string_view s) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The 128 spare bytes cover the wrapper and input that does not shrink, so a single deflate call
  // with Z_FINISH completes. For "gzip:" and kPlain, 41 bytes, the buffer is 169.
  std::string out(s.size() + 128, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  zs.avail_in = static_cast<uInt>(s.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Holds the stored bytes the trees point into.
struct Store {
  // The prefixes differ per variant, which real variants of one file would not, so a test can tell
  // them apart. fs has to stay the last member: members are initialised in declaration order, and
  // it is built from the strings above it.
  std::string zst = Zstd("zstd:" + kPlain);
  std::string gz = Gzip("gzip:" + kPlain);
  std::string plain = "plain:" + kPlain;
  std::string only_gz = Gzip(kPlain);
  MapFS fs{{{"f.txt", File{plain}},
            {"f.txt.zst", File{zst}},
            {"f.txt.gz", File{gz}},
            {"z.txt.zst", File{zst}},
            {"g.txt", File{plain}},
            {"g.txt.gz", File{gz}},
            {"only.txt.gz", File{only_gz}}}};
};

TEST(CompServe, Negotiation) {
  struct Case {
    std::string name;
    std::string accept;
    std::string file;
    std::string body_prefix;  // "zstd:", "gzip:", "plain:" of the stored bytes sent
    std::string encoding;
  };
  // The server's own order decides between equal qualities, so "gzip, zstd" yields zstd, while 0.8
  // for gzip beats 0.5 for zstd. In "gzip;q=0, *" the wildcard stands for the codings not named,
  // which leaves zstd. A quality that does not parse rules its coding out, and g.txt has no zstd
  // variant, so its plain bytes are sent.
  std::vector<Case> cases = {
      {"both, list order wins", "gzip, zstd", "f.txt", "zstd", "zstd"},
      {"qualities", "zstd;q=0.5, gzip;q=0.8", "f.txt", "gzip", "gzip"},
      {"wildcard", "gzip;q=0, *", "f.txt", "zstd", "zstd"},
      {"wildcard zero", "*;q=0", "f.txt", "plain:", ""},
      {"unknown coding", "br", "f.txt", "plain:", ""},
      {"empty", "", "f.txt", "plain:", ""},
      {"case", "ZSTD", "f.txt", "zstd", "zstd"},
      {"bad quality", "zstd;q=abc, gzip;q=0.1", "f.txt", "gzip", "gzip"},
      {"identity zero", "identity;q=0", "f.txt", "plain:", ""},
      {"chosen variant missing", "zstd", "g.txt", "plain:", ""},
      {"Q parameter name", "zstd;Q=0, gzip", "f.txt", "gzip", "gzip"},
  };
  Store st;
  for (const auto& c : cases) {
    auto r = MakeRequest("GET", "/" + c.file, "h");
    // The "empty" case sends no Accept-Encoding header at all.
    if (!c.accept.empty()) r.header.Set("Accept-Encoding", c.accept);
    http::ResponseRecorder w;
    ASSERT_FALSE(compserve::ServeFile(w, r, st.fs, c.file)) << c.name;
    EXPECT_EQ(w.Code(), 200) << c.name;
    EXPECT_EQ(w.Headers().Get("Content-Encoding"), c.encoding) << c.name;
    // Expected on plain replies too, because a cache has to know that the header influenced the
    // choice.
    EXPECT_EQ(w.Headers().Get("Vary"), "Accept-Encoding") << c.name;
    std::string want = c.encoding == "zstd" ? st.zst : c.encoding == "gzip" ? st.gz : st.plain;
    EXPECT_EQ(w.Body(), want) << c.name;
  }
}

// only.txt exists just as a gzip variant and the client takes zstd, so the server has to unpack
// it. The content type follows the requested name, without the ".gz".
TEST(CompServe, DecompressesWhenNothingElseFits) {
  Store st;
  auto r = MakeRequest("GET", "/only.txt", "h");
  r.header.Set("Accept-Encoding", "zstd");
  http::ResponseRecorder w;
  ASSERT_FALSE(compserve::ServeFile(w, r, st.fs, "only.txt"));
  EXPECT_EQ(w.Body(), kPlain);
  EXPECT_FALSE(w.Headers().Has("Content-Encoding"));
  EXPECT_EQ(w.Headers().Get("Content-Type"), "text/plain; charset=utf-8");

  auto ranged = MakeRequest("GET", "/z.txt", "h");
  // The range counts bytes of the unpacked content, both ends included: 5 to 9 skips "zstd:" and
  // gives "01234".
  ranged.header.Set("Range", "bytes=5-9");
  http::ResponseRecorder rw;
  ASSERT_FALSE(compserve::ServeFile(rw, ranged, st.fs, "z.txt"));
  EXPECT_EQ(rw.Code(), 206);
  EXPECT_EQ(rw.Body(), ("zstd:" + kPlain).substr(5, 5));

  // A variant that does not decompress is an error for the caller.
  std::string junk = "not zstd at all";
  MapFS bad({{"x.zst", File{junk}}});
  auto br = MakeRequest("GET", "/x", "h");
  http::ResponseRecorder bw;
  Error err = compserve::ServeFile(bw, br, bad, "x");
  ASSERT_TRUE(err);
  // filesHandler answers ErrNotExist with the index page, so a damaged file must be told apart
  // from a missing one to become a 500.
  EXPECT_FALSE(platform::Is(err, platform::fs::ErrNotExist));
}

TEST(CompServe, BadNamesAndVary) {
  Store st;
  for (std::string name : {"../f.txt", "/f.txt", "a//b", "./f.txt", "a/..", "", "missing.txt"}) {
    auto r = MakeRequest("GET", "/", "h");
    http::ResponseRecorder w;
    Error err = compserve::ServeFile(w, r, st.fs, name);
    ASSERT_TRUE(err) << name;
    EXPECT_TRUE(platform::Is(err, platform::fs::ErrNotExist)) << name;
    // Malformed names are refused before a header is touched; "missing.txt" is well formed, so
    // Vary is already set when the lookup fails.
    EXPECT_EQ(w.Headers().Has("Vary"), name == "missing.txt") << name;
  }
  EXPECT_TRUE(compserve::validPath("."));
  EXPECT_TRUE(compserve::validPath("a/b.c"));

  http::Header h;
  // The existing value is read as a list and compared without regard to case, so Accept-Encoding
  // is not added again, whereas Cookie becomes a second value.
  h.Add("Vary", "Origin, accept-encoding");
  compserve::addVary(h, "Accept-Encoding");
  EXPECT_EQ(h.Values("Vary")->size(), 1u);
  compserve::addVary(h, "Cookie");
  EXPECT_EQ(*h.Values("Vary"), (std::vector<std::string>{"Origin, accept-encoding", "Cookie"}));
}

TEST(BuildTime, StampsFilesWithoutTimes) {
  EXPECT_TRUE(BuildModTime().IsZero());  // no build constant by default
  EXPECT_TRUE(parseBuildTime("yesterday").IsZero());
  Time t = parseBuildTime("2024-05-01T10:20:30Z");
  ASSERT_FALSE(t.IsZero());

  Time own = Time::FromUnix(1000);
  auto base =
      std::make_shared<MapFS>(std::map<std::string, File, std::less<>>{{"a", File{"aaa"}}, {"b", File{"bbb", own}}});
  // Compares pointers: with a zero time the very same tree comes back.
  EXPECT_EQ(StampFS(base, Time()), base);  // unwrapped without a time
  auto stamped = StampFS(base, t);
  EXPECT_NE(stamped, base);
  EXPECT_EQ(stamped->Open("a")->mod_time, t);
  // A file's own time wins over the build time.
  EXPECT_EQ(stamped->Open("b")->mod_time, own);
  EXPECT_TRUE(platform::Is(stamped->Open("c").error(), platform::fs::ErrNotExist));

  auto r = MakeRequest("GET", "/a", "h");
  http::ResponseRecorder w;
  ASSERT_FALSE(compserve::ServeFile(w, r, *stamped, "a"));
  EXPECT_EQ(w.Headers().Get("Last-Modified"), "Wed, 01 May 2024 10:20:30 GMT");
  auto cond = MakeRequest("GET", "/a", "h");
  // Equal to the stamped time, so the file counts as unchanged and the reply is 304.
  cond.header.Set("If-Modified-Since", "Wed, 01 May 2024 10:20:30 GMT");
  http::ResponseRecorder cw;
  ASSERT_FALSE(compserve::ServeFile(cw, cond, *stamped, "a"));
  EXPECT_EQ(cw.Code(), 304);
}

// Finds the script by pattern because its hash changes with its content. Dropping the four
// characters of ".zst" gives the name a browser asks for; without a match the result is empty,
// which the caller asserts against.
std::string ScriptName() {
  for (const auto& f : EmbeddedFiles()) {
    if (f.name.starts_with("assets/index-") && f.name.ends_with(".js.zst")) {
      return std::string(f.name.substr(0, f.name.size() - 4));
    }
  }
  return "";
}

TEST(Assets, ServesTheCompiledInterface) {
  auto h = filesHandler(embeddedFS());
  auto get = [&](std::string path, std::string accept = "") {
    auto r = MakeRequest("GET", path, "h");
    if (!accept.empty()) r.header.Set("Accept-Encoding", accept);
    http::ResponseRecorder w;
    h(w, r);
    return w;
  };
  auto index = get("/");
  EXPECT_EQ(index.Code(), 200);
  EXPECT_FALSE(index.Headers().Has("Cache-Control"));
  EXPECT_EQ(index.Headers().Get("Content-Type"), "text/html; charset=utf-8");
  // The second path first gets the long caching of "assets/" and has to lose it again; the last
  // two are malformed names, which count as missing.
  for (std::string other : {"/details", "/assets/missing.js", "/a/../index.html", "/x//y"}) {
    auto w = get(other);
    EXPECT_EQ(w.Code(), 200) << other;
    EXPECT_EQ(w.Body(), index.Body()) << other;
    EXPECT_FALSE(w.Headers().Has("Cache-Control")) << other;
  }

  // The page names the script by its content-hashed name.
  std::string script = ScriptName();
  ASSERT_FALSE(script.empty());
  EXPECT_NE(index.Body().find("./" + script), std::string::npos);
  auto zst = get("/" + script, "zstd, gzip");
  EXPECT_EQ(zst.Code(), 200);
  EXPECT_EQ(zst.Headers().Get("Content-Encoding"), "zstd");
  EXPECT_EQ(zst.Headers().Get("Cache-Control"), "public, max-age=31535996");
  std::vector<uint8_t> plain;
  ASSERT_FALSE(platform::zstd::AppendDecompress(
      plain, platform::zstd::ByteView(reinterpret_cast<const uint8_t*>(zst.Body().data()), zst.Body().size())));
  // A client without zstd gets the script unpacked and unencoded, and it must equal what the zstd
  // reply decompresses to.
  auto gz = get("/" + script, "gzip");
  EXPECT_FALSE(gz.Headers().Has("Content-Encoding"));
  EXPECT_EQ(gz.Body(), std::string(plain.begin(), plain.end()));
  EXPECT_NE(gz.Body().find("window.veldWebUI"), std::string::npos);
  EXPECT_EQ(gz.Headers().Get("Content-Type"), "text/javascript; charset=utf-8");

  // The policy's hash is the digest of the page's one inline script.
  const std::string& page = index.Body();
  // The exact text "<script>" passes over tags with attributes. Adding its 8 characters moves to
  // the first byte of the content, since the digest covers just what lies between the tags, white
  // space included.
  size_t open = page.find("<script>");
  ASSERT_NE(open, std::string::npos);
  open += 8;
  size_t close = page.find("</script>", open);
  EXPECT_EQ(page.find("<script>", close), std::string::npos);
  std::string inline_script = page.substr(open, close - open);
  auto d = platform::crypto::Sha384::Sum(
      platform::crypto::ByteView(reinterpret_cast<const uint8_t*>(inline_script.data()), inline_script.size()));
  EXPECT_EQ(indexScriptHashSource(),
            "'sha384-" + platform::encoding::Base64Encode(platform::encoding::kStdEncoding, d) + "'");
}

TEST(Assets, DevelopmentProxyWithoutServer) {
  // Port 0 never answers a connection.
  auto h = devServerProxy("127.0.0.1:0");
  auto r = MakeRequest("GET", "/", "h");
  http::ResponseRecorder w;
  h(w, r);
  EXPECT_EQ(w.Code(), 502);
  // The bare type, without a charset, comes from the response made in round_trip; plainError would
  // have added one.
  EXPECT_EQ(w.Headers().Get("Content-Type"), "text/plain");
  EXPECT_TRUE(w.Body().starts_with("The web client development server is not running.")) << w.Body();
  EXPECT_NE(w.Body().find("\n\nError: "), std::string::npos) << w.Body();
}

}  // namespace
}  // namespace vd::web
