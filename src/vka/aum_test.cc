// Authority updates: their bytes and hashes against python3-cbor2 and
// hashlib, the decoding limits, hash texts, static validation and weight.
#include "vka/aum.h"

#include <gtest/gtest.h>

#include "platform/cbor/cbor.h"
#include "platform/fmt/fmt.h"
#include "vdtest/tools/python.h"
#include "vka/chain_fixture.h"
#include "vka/fs.h"
#include "vka/sig.h"

namespace vd::vka {
namespace {

// Lowercase hex, two characters per byte. Samples travel to the Python script in this form, and
// its answers are compared in it.
std::string Hex(std::span<const uint8_t> b) { return platform::Sprintf("%x", std::vector<uint8_t>(b.begin(), b.end())); }

json::Bytes Fill(size_t n, uint8_t v) { return json::Bytes(std::vector<uint8_t>(n, v)); }

// Turns pairs of hex digits into bytes, so "a20103" gives a2, 01, 03. An odd last digit is dropped
// without notice, and a pair that does not start with a hex digit makes std::stoi throw, so the
// literals below must be well formed.
std::vector<uint8_t> Unhex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The two metadata names are ones that alphabetical and canonical order place differently: "aa"
// sorts before "b" as text, but its encoded key starts with 62 and that of "b" with 61, so
// canonical CBOR puts "b" first.
Key SampleKey() {
  Key k;
  k.Kind = KeyKind::Key25519;
  k.Votes = 3;
  k.Public = Fill(32, 0x11);
  k.Meta["aa"] = "y";
  k.Meta["b"] = "x";
  return k;
}

// Records of every kind, the same ones the script below builds from their
// fields with cbor2.
std::map<std::string, std::vector<uint8_t>> Samples() {
  // The map names tie each sample to the record of the same name in kCbor2Script. A field changed
  // here must be changed there too, or the byte comparison fails.
  std::map<std::string, std::vector<uint8_t>> out;
  const Signature sig{std::vector<uint8_t>(32, 0x22), std::vector<uint8_t>(64, 0x33)};

  AUM add;
  add.MessageKind = AUMKind::AUMAddKey;
  add.PrevAUMHash = Fill(32, 0x01);
  add.Key = SampleKey();
  add.Signatures = {sig};
  out["add_key"] = add.Serialize();

  AUM remove;
  remove.MessageKind = AUMKind::AUMRemoveKey;
  remove.PrevAUMHash = Fill(32, 0x02);
  remove.KeyID = Fill(32, 0x22);
  out["remove_key"] = remove.Serialize();

  AUM noop;
  noop.MessageKind = AUMKind::AUMNoOp;
  out["noop_genesis"] = noop.Serialize();

  AUM update;
  update.MessageKind = AUMKind::AUMUpdateKey;
  update.PrevAUMHash = Fill(32, 0x03);
  update.KeyID = Fill(32, 0x22);
  // A present 0 has to reach the bytes, so the script's record holds 6: 0 rather than leaving the
  // key out.
  update.Votes = 0;
  update.Meta["name"] = "n";
  out["update_key"] = update.Serialize();

  AUM checkpoint;
  checkpoint.MessageKind = AUMKind::AUMCheckpoint;
  State s;
  s.DisablementValues.push_back(Fill(32, 0x44));
  s.Keys.push_back(SampleKey());
  s.StateID1 = 7;
  // The two IDs exercise different integer heads: 7 fits in the initial byte, while 2^40 is above
  // 2^32 - 1 and needs the eight-byte form.
  s.StateID2 = 1ull << 40;
  checkpoint.State = s;
  // The same signature twice must come out as two array elements; encoding does not merge
  // duplicates.
  checkpoint.Signatures = {sig, sig};
  out["checkpoint"] = checkpoint.Serialize();

  // A signature nested in another one. The outer record sets neither KeyID nor WrappingPubkey, and
  // the script's map has no keys 3 and 6 for it, which checks that unset fields are left out at
  // both levels.
  NodeKeySignature direct;
  direct.SigKind = SigKind::SigDirect;
  direct.Pubkey = json::Bytes({'n', 'p'});
  for (int i = 0; i < 32; i++) direct.Pubkey.push_back(0x55);
  direct.KeyID = Fill(32, 0x22);
  direct.Signature = Fill(64, 0x66);
  direct.WrappingPubkey = Fill(32, 0x77);
  NodeKeySignature rotation;
  rotation.SigKind = SigKind::SigRotation;
  rotation.Pubkey = json::Bytes({'n', 'p'});
  for (int i = 0; i < 32; i++) rotation.Pubkey.push_back(0x88);
  rotation.Signature = Fill(64, 0x99);
  rotation.Nested = std::make_shared<NodeKeySignature>(direct);
  out["nks_rotation"] = rotation.Serialize();

  fsHashInfo file;
  file.AUM = checkpoint;
  file.CreatedUnix = 1700000000;
  out["fs_record"] = file.Encode();
  // Encoding the same record again with the purge time set adds key 4 and raises the map count
  // from 2 to 3; nothing else differs between the two samples.
  file.PurgedUnix = 1700000100;
  out["fs_purged"] = file.Encode();
  return out;
}

constexpr char kCbor2Script[] = R"(
try:
    import cbor2
except ImportError:
    print('skip python3-cbor2 is not installed (scripts/deps test installs it)')
    sys.exit(0)
import hashlib
b = lambda n, v: bytes([v]) * n
sig = {1: b(32, 0x22), 2: b(64, 0x33)}
key = {1: 1, 2: 3, 3: b(32, 0x11), 12: {'b': 'x', 'aa': 'y'}}
checkpoint = {1: 5, 2: None, 5: {1: None, 2: [b(32, 0x44)], 3: [key], 4: 7, 5: 1 << 40}, 23: [sig, sig]}
direct = {1: 1, 2: b'np' + b(32, 0x55), 3: b(32, 0x22), 4: b(64, 0x66), 6: b(32, 0x77)}
records = {
    'add_key': {1: 1, 2: b(32, 0x01), 3: key, 23: [sig]},
    'remove_key': {1: 2, 2: b(32, 0x02), 4: b(32, 0x22)},
    'noop_genesis': {1: 3, 2: None},
    'update_key': {1: 4, 2: b(32, 0x03), 4: b(32, 0x22), 6: 0, 7: {'name': 'n'}},
    'checkpoint': checkpoint,
    'nks_rotation': {1: 2, 2: b'np' + b(32, 0x88), 4: b(64, 0x99), 5: direct},
    'fs_record': {2: checkpoint, 3: 1700000000},
    'fs_purged': {2: checkpoint, 3: 1700000000, 4: 1700000100},
}
for name, rec in records.items():
    enc = cbor2.dumps(rec, canonical=True)
    out(name, enc)
    out(name + '_hash', hashlib.blake2s(enc).digest())
    if name in I and cbor2.loads(I[name]) != rec:
        out(name + '_decoded_differently', b'\x01')
)";

TEST(AUM, BytesAndHashesEqualCbor2AndHashlib) {
  const auto samples = Samples();
  std::map<std::string, std::string> in;
  for (const auto& [k, v] : samples) in[k] = Hex(v);
  std::optional<vdtest::PythonResult> r = vdtest::RunPython(kCbor2Script, in);
  // A missing interpreter or missing cbor2 skips the test, while a script that ran and failed is a
  // test failure.
  if (!r) GTEST_SKIP() << "python3 is not installed";
  if (!r->skip.empty()) GTEST_SKIP() << r->skip;
  ASSERT_EQ(r->status, 0) << r->raw;
  for (const auto& [name, bytes] : samples) {
    EXPECT_EQ(Hex(bytes), r->values[name]) << name;
    EXPECT_FALSE(r->values.contains(name + "_decoded_differently")) << name;
  }
  // The hashes: of updates through Hash, of signatures through the same
  // digest of their bytes.
  for (const std::string name : {"add_key", "remove_key", "noop_genesis", "update_key", "checkpoint"}) {
    // Hashing after a decode, rather than hashing the record that was built, also proves that
    // decoding loses no field: a dropped one would change the re-encoding and with it the digest.
    AUM a;
    ASSERT_FALSE(a.Unserialize(samples.at(name))) << name;
    EXPECT_EQ(Hex(a.Hash().bytes()), r->values[name + "_hash"]) << name;
  }
  NodeKeySignature nks;
  ASSERT_FALSE(nks.Unserialize(samples.at("nks_rotation")));
  EXPECT_EQ(Hex(nks.Serialize()), r->values["nks_rotation"]);
}

// The example record of the on-disk store: A2, 02, the update, 03 1A 65 53 F1 00.
TEST(AUM, FileRecordExampleBytes) {
  const auto samples = Samples();
  const std::vector<uint8_t>& rec = samples.at("fs_record");
  const std::vector<uint8_t>& aum = samples.at("checkpoint");
  // The 2 bytes are the map head a2 and key 02; the 6 are key 03, the head 1a and four bytes of
  // time. 1700000000 is 6553f100 in hex, and the purge time 100 seconds later ends in 64 instead
  // of 00.
  ASSERT_EQ(rec.size(), 2 + aum.size() + 6);
  EXPECT_EQ(rec[0], 0xa2);
  EXPECT_EQ(rec[1], 0x02);
  EXPECT_TRUE(std::equal(aum.begin(), aum.end(), rec.begin() + 2));
  EXPECT_EQ(Hex(std::span(rec).last(6)), "031a6553f100");
  const std::vector<uint8_t>& purged = samples.at("fs_purged");
  EXPECT_EQ(purged[0], 0xa3);
  EXPECT_EQ(Hex(std::span(purged).last(6)), "041a6553f164");
}

TEST(AUM, AbsentAndEmptyStayApart) {
  AUM genesis;
  genesis.MessageKind = AUMKind::AUMNoOp;
  // Read byte by byte: a2 is a map of two pairs, 01 03 the kind no-op, 02 f6 the parent as null.
  EXPECT_EQ(Hex(genesis.Serialize()), "a20103" "02f6");
  AUM decoded;
  ASSERT_FALSE(decoded.Unserialize(genesis.Serialize()));
  EXPECT_TRUE(decoded.PrevAUMHash.IsNil());
  EXPECT_FALSE(decoded.Parent().second);

  // Key 2 as an empty byte string is a present, empty parent.
  AUM empty_parent;
  // Here 40 is a byte string of length 0. Decoding must keep it apart from null, because
  // StaticValidate refuses the first and accepts the second as a genesis.
  ASSERT_FALSE(empty_parent.Unserialize(Unhex("a2010302" "40")));
  EXPECT_FALSE(empty_parent.PrevAUMHash.IsNil());
  EXPECT_EQ(empty_parent.StaticValidate().Message(), "absent parent must be represented by a nil slice");
  // No key 2 at all decodes as a genesis.
  AUM no_parent;
  ASSERT_FALSE(no_parent.Unserialize(Unhex("a10103")));
  EXPECT_TRUE(no_parent.PrevAUMHash.IsNil());
  // The input has one pair and the re-encoding two, since the null parent is written again. Both
  // forms therefore name the same update.
  EXPECT_EQ(no_parent.Hash(), genesis.Hash());

  // Votes present and 0 is written; absent is not.
  AUM update;
  update.MessageKind = AUMKind::AUMUpdateKey;
  update.KeyID = Fill(32, 1);
  const std::string without = Hex(update.Serialize());
  update.Votes = 0;
  const std::string with = Hex(update.Serialize());
  // In these records the hex "0600" can come only from key 6 with value 0: the rest is the kind, a
  // null parent and a key ID of 01 bytes.
  EXPECT_EQ(without.find("0600"), std::string::npos);
  EXPECT_NE(with.find("0600"), std::string::npos);
  EXPECT_NE(with, without);
}

TEST(AUM, EncodingIsDeterministic) {
  // Metadata is inserted in opposite orders in the two records. If insertion order reached the
  // bytes, equal updates would have different hashes.
  AUM a;
  a.MessageKind = AUMKind::AUMUpdateKey;
  a.KeyID = Fill(32, 1);
  a.Meta["zz"] = "1";
  a.Meta["a"] = "2";
  AUM b = a;
  b.Meta = json::Map<std::string, std::string>{{"a", "2"}, {"zz", "1"}};
  EXPECT_EQ(a.Serialize(), a.Serialize());
  EXPECT_EQ(a.Serialize(), b.Serialize());
}

TEST(AUM, DecodingRefusesWhatTheLimitsForbid) {
  // Builds input through the raw CBOR writer, because Serialize cannot be asked for malformed
  // records and the large ones are too long to spell out in hex.
  auto write = [](auto fill) {
    std::vector<uint8_t> out;
    platform::cbor::Writer w(out);
    fill(w);
    return out;
  };
  // {1: 3, 7: {...}} with 1,025 pairs of metadata, or 4,097 signatures.
  const std::vector<uint8_t> many_pairs = write([](platform::cbor::Writer& w) {
    // One pair above the limit of 1,024. The keys are the distinct texts "0" to "1024", so the
    // refusal cannot come from the duplicate key check.
    w.MapHeader(2);
    w.Uint(1);
    w.Uint(3);
    w.Uint(7);
    w.MapHeader(1025);
    for (int i = 0; i < 1025; i++) {
      w.Text(std::to_string(i));
      w.Text("");
    }
  });
  // One element above the limit of 4,096. The expected error is about the count, so it must be
  // raised ahead of any complaint that a null is no signature.
  const std::vector<uint8_t> many_sigs = write([](platform::cbor::Writer& w) {
    w.MapHeader(2);
    w.Uint(1);
    w.Uint(3);
    w.Uint(23);
    w.ArrayHeader(4097);
    for (int i = 0; i < 4097; i++) w.Null();
  });
  // 17 maps, each the value of key 255 (which names no field) of the next.
  std::string deep;
  // Each "a118ff" opens a map of one pair, a1, with key 255, 18 ff. Sixteen of them around the
  // innermost empty map a0 make 17 levels, one too many. As the key names no field, this also
  // shows that ignored values are still held to the limits.
  for (int i = 0; i < 16; i++) deep += "a118ff";
  struct Row {
    std::string name;
    std::vector<uint8_t> in;
    std::string err;
  };
  // Offsets and indexes in the messages count from 0. In the repeated key row the pairs are 01 03,
  // 02 f6 and 01 03, so the duplicate is element 2; in the trailing byte row the map takes bytes 0
  // to 4, leaving one extra at index 5. The kind row carries 19 01f4, which is 500 and does not
  // fit the uint8_t behind AUMKind.
  const Row rows[] = {
      {"a repeated key", Unhex("a3010302f60103"), "cbor: found duplicate map key at map element index 2"},
      {"17 levels", Unhex(deep + "a0"), "cbor: exceeded max nested level 16"},
      {"an indefinite length", Unhex("bf0103ff"), "cbor: indefinite-length items are not allowed (at offset 0)"},
      {"a tag", Unhex("a201c10302f6"), "cbor: tags are not allowed (at offset 2)"},
      {"a trailing byte", Unhex("a2010302f600"), "cbor: 1 bytes of extraneous data starting at index 5"},
      {"4,097 elements", many_sigs, "cbor: exceeded max number of elements 4096 for CBOR array"},
      {"1,025 pairs", many_pairs, "cbor: exceeded max number of key-value pairs 1024 for CBOR map"},
      {"bad UTF-8", Unhex("a20104" "07a161ff6178"), "cbor: invalid UTF-8 string"},
      {"a kind that does not fit", Unhex("a1011901f4"), "cbor: cannot unmarshal positive integer into vka.AUMKind: 500 overflows"},
      {"a parent that is text", Unhex("a201030261"  "78"), "cbor: cannot unmarshal UTF-8 text string into vka.AUMHash"},
      {"empty input", {}, "EOF"},
  };
  for (const Row& r : rows) {
    AUM a;
    platform::Error err = a.Unserialize(r.in);
    ASSERT_TRUE(err) << r.name;
    EXPECT_EQ(err.Message(), r.err) << r.name;
  }
}

TEST(AUM, AnUnknownKeyIsDroppedWithoutChangingTheHash) {
  AUM a;
  a.MessageKind = AUMKind::AUMRemoveKey;
  a.PrevAUMHash = Fill(32, 9);
  a.KeyID = Fill(32, 1);
  // The same record with {9: "extra"} and a text key inserted, in a
  // non-canonical order.
  std::vector<uint8_t> in;
  platform::cbor::Writer w(in);
  // Five pairs in the order 9, 4, "1", 2, 1: three fields of the update and two keys that name
  // none.
  w.MapHeader(5);
  w.Uint(9);
  w.Text("extra");
  w.Uint(4);
  w.Bytes(a.KeyID.vec());
  // The text "1" is a different key from the integer 1. Its value is 2, the same as the real kind,
  // and it must neither fill the kind nor count as a duplicate of it.
  w.Text("1");
  w.Uint(2);
  w.Uint(2);
  w.Bytes(a.PrevAUMHash.vec());
  w.Uint(1);
  w.Uint(2);
  AUM got;
  ASSERT_FALSE(got.Unserialize(in));
  // Equality of the records shows that nothing of the extra keys is kept, which is why the hash
  // and the bytes agree too.
  EXPECT_EQ(got, a);
  EXPECT_EQ(got.Hash(), a.Hash());
  EXPECT_EQ(got.Serialize(), a.Serialize());
}

TEST(AUMHash, TextForms) {
  AUMHash h;
  // The values run from 0 to 217 without wrapping, so each byte differs and a swapped or lost byte
  // would show after the round trip.
  for (size_t i = 0; i < 32; i++) h.mutable_bytes()[i] = static_cast<uint8_t>(i * 7);
  const std::string text = h.String();
  // 32 bytes are 256 bits, and at 5 bits per character that takes 51.2, so 52 characters without
  // padding.
  ASSERT_EQ(text.size(), 52u);
  AUMHash back;
  ASSERT_FALSE(back.UnmarshalText(text));
  EXPECT_EQ(back, h);
  // %x and %X are the hex of the text's characters.
  EXPECT_EQ(platform::Sprintf("%x", h), platform::Sprintf("%x", text));
  EXPECT_EQ(platform::Sprintf("%X", h), platform::Sprintf("%X", text));
  EXPECT_EQ(platform::Sprintf("%v", h), text);

  struct Row {
    std::string text, err;
  };
  // Only upper case is accepted. The first byte of h is 0, so the text starts with the letter A,
  // and its lower case form is refused at byte 0 already.
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  // The lengths in the messages are decoded bytes rather than characters: 51 characters hold 255
  // bits, or 31 whole bytes, and 53 hold 265 bits, or 33.
  const Row rows[] = {
      {text.substr(0, 51), "vka.AUMHash.UnmarshalText: text wrong length: 31, want 32"},
      {text + "A", "vka.AUMHash.UnmarshalText: text wrong length: 33, want 32"},
      {"", "vka.AUMHash.UnmarshalText: text wrong length: 0, want 32"},
      {lower, "vka.AUMHash.UnmarshalText: illegal base32 data at input byte 0"},
  };
  for (const Row& r : rows) {
    AUMHash x;
    EXPECT_EQ(x.UnmarshalText(r.text).Message(), r.err) << r.text;
  }
  EXPECT_TRUE(AUMHash().IsZero());
  EXPECT_FALSE(h.IsZero());
  EXPECT_EQ(PrevAUMHashString(json::Bytes()), "");
  EXPECT_EQ(PrevAUMHashString(json::Bytes(h.bytes().begin(), h.bytes().end())), text);
}

TEST(AUMKind, Texts) {
  // Kinds 6 and 255 have no name and must still print their number, since decoding admits kinds
  // this code does not know.
  const std::pair<int, std::string> rows[] = {{0, "invalid"}, {1, "add-key"},   {2, "remove-key"}, {3, "no-op"},
                                              {4, "update-key"}, {5, "checkpoint"}, {6, "AUM?<6>"},   {255, "AUM?<255>"}};
  for (const auto& [v, text] : rows) EXPECT_EQ(platform::Sprintf("%v", static_cast<AUMKind>(v)), text);
}

TEST(AUM, StaticValidate) {
  const Signature good{std::vector<uint8_t>(32, 1), std::vector<uint8_t>(64, 2)};
  // The smallest state used here as valid: one disablement value and one key. An empty State fails
  // on the missing disablement value.
  State checkpoint_state;
  checkpoint_state.DisablementValues.push_back(Fill(32, 3));
  checkpoint_state.Keys.push_back(SampleKey());
  // Gives each row a well-formed parent before the edit, so a row fails for the one thing it
  // changes.
  auto with = [](AUMKind kind, auto edit) {
    AUM a;
    a.MessageKind = kind;
    a.PrevAUMHash = Fill(32, 9);
    edit(a);
    return a;
  };
  Key bad_key = SampleKey();
  bad_key.Votes = 0;
  struct Row {
    std::string name;
    AUM a;
    std::string err;  // empty: valid
  };
  // The first row breaks two rules at once and so fixes the order: the key is checked before the
  // parent. Bytes::Empty() and the empty Meta are present though they hold nothing, and the rows
  // expect them to count as given fields. Encoding leaves such fields out, so a check by size
  // alone would miss them.
  const Row rows[] = {
      {"a bad key first", with(AUMKind::AUMAddKey, [&](AUM& a) { a.Key = bad_key; a.PrevAUMHash = json::Bytes::Empty(); }),
       "key votes must be non-zero"},
      {"an empty parent", with(AUMKind::AUMNoOp, [](AUM& a) { a.PrevAUMHash = json::Bytes::Empty(); }),
       "absent parent must be represented by a nil slice"},
      {"a short signature", with(AUMKind::AUMNoOp, [&](AUM& a) { a.Signatures = {good, {good.KeyID, {1}}}; }),
       "signature 1 has missing keyID or malformed signature"},
      {"a bad checkpoint state", with(AUMKind::AUMCheckpoint, [](AUM& a) { a.State = State(); }),
       "checkpoint state: at least one disablement secret required"},
      {"add-key without key", with(AUMKind::AUMAddKey, [](AUM&) {}), "AddKey AUMs must contain a key"},
      {"add-key with an empty key ID",
       with(AUMKind::AUMAddKey, [](AUM& a) { a.Key = SampleKey(); a.KeyID = json::Bytes::Empty(); }),
       "AddKey AUMs may only specify a Key"},
      {"add-key with votes", with(AUMKind::AUMAddKey, [](AUM& a) { a.Key = SampleKey(); a.Votes = 1; }),
       "AddKey AUMs may only specify a Key"},
      {"add-key", with(AUMKind::AUMAddKey, [](AUM& a) { a.Key = SampleKey(); }), ""},
      {"remove-key without ID", with(AUMKind::AUMRemoveKey, [](AUM&) {}), "RemoveKey AUMs must specify a key ID"},
      {"remove-key with meta",
       with(AUMKind::AUMRemoveKey, [](AUM& a) { a.KeyID = Fill(32, 1); a.Meta = decltype(a.Meta)::Empty(); }),
       "RemoveKey AUMs may only specify a KeyID"},
      {"remove-key", with(AUMKind::AUMRemoveKey, [](AUM& a) { a.KeyID = Fill(32, 1); }), ""},
      {"update-key without ID", with(AUMKind::AUMUpdateKey, [](AUM& a) { a.Votes = 2; }),
       "UpdateKey AUMs must specify a key ID"},
      {"update-key without change", with(AUMKind::AUMUpdateKey, [](AUM& a) { a.KeyID = Fill(32, 1); }),
       "UpdateKey AUMs must contain an update to votes or key metadata"},
      {"update-key with a key", with(AUMKind::AUMUpdateKey, [](AUM& a) {
         // KeyID and Votes satisfy the earlier update-key checks, a present 0 being a valid
         // change, so the extra Key is what fails.
         a.KeyID = Fill(32, 1);
         a.Votes = 0;
         a.Key = SampleKey();
       }),
       "UpdateKey AUMs may only specify KeyID, Votes, and Meta"},
      {"update-key with votes 0", with(AUMKind::AUMUpdateKey, [](AUM& a) { a.KeyID = Fill(32, 1); a.Votes = 0; }), ""},
      {"checkpoint without state", with(AUMKind::AUMCheckpoint, [](AUM&) {}), "Checkpoint AUMs must specify the state"},
      {"checkpoint with votes", with(AUMKind::AUMCheckpoint, [&](AUM& a) { a.State = checkpoint_state; a.Votes = 1; }),
       "Checkpoint AUMs may only specify State"},
      {"checkpoint", with(AUMKind::AUMCheckpoint, [&](AUM& a) { a.State = checkpoint_state; }), ""},
      {"a no-op carrying a key, a state and metadata", with(AUMKind::AUMNoOp, [&](AUM& a) {
         // A no-op has no list of permitted fields, so a key, a state and metadata pass. The last
         // row shows the same for an unknown kind.
         a.Key = SampleKey();
         a.State = checkpoint_state;
         a.Meta["x"] = "y";
       }),
       ""},
      {"a kind above 5", with(static_cast<AUMKind>(9), [](AUM& a) { a.KeyID = json::Bytes::Empty(); }), ""},
  };
  // A nil error has the message "<nil>", which is what a row with an empty err expects.
  for (const Row& r : rows) EXPECT_EQ(r.a.StaticValidate().Message(), r.err.empty() ? "<nil>" : r.err) << r.name;
}

TEST(AUM, WeightCountsEachTrustedKeyOnce) {
  // Votes 3, 5 and 7 give a different sum for each set of keys, so the expected weight tells which
  // keys were counted.
  testing::Chain c(3, {3, 5, 7});
  State s = c.StateOf({0, 1});
  AUM a;
  a.MessageKind = AUMKind::AUMNoOp;
  a.PrevAUMHash = Fill(32, 1);
  // Key 0 signs twice and counts once, and key 2 adds nothing, leaving 3 of a possible 3 + 3 + 7.
  a = c.Sign(a, {0, 0, 2});  // key 2 is not in the state
  EXPECT_EQ(a.Weight(s), 3u);
  // Sign adds to the signatures already there, so the weight becomes 3 + 5 = 8 instead of 5.
  a = c.Sign(a, {1});
  EXPECT_EQ(a.Weight(s), 8u);
}

TEST(AUM, ASignatureChangesTheHashButNotTheSigHash) {
  testing::Chain c(1);
  AUM a;
  a.MessageKind = AUMKind::AUMNoOp;
  a.PrevAUMHash = Fill(32, 1);
  // Both digests are taken before signing. SigHash must stay the same afterwards, or a second
  // signer would sign something other than the first did; Hash covers the signatures and has to
  // change.
  const AUMHash h = a.Hash();
  const AUMSigHash sh = a.SigHash();
  a = c.Sign(a, {0});
  EXPECT_NE(a.Hash(), h);
  EXPECT_EQ(a.SigHash(), sh);
}

}  // namespace
}  // namespace vd::vka
