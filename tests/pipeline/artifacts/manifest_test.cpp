/*
 * Checks how artifact manifests are built, hashed, stored as JSON, compared and validated. A
 * manifest sorts its file entries, writes them in a canonical JSON form and hashes that form into
 * its identity; the match rules then decide from identities, semantic ids or file digests whether
 * a saved manifest still holds. Further tests run the file description, listing and stamping on
 * temporary folders, including links, sockets and cancellation. The last ones sort errors into
 * damaged artifacts and real failures.
 */
#include "pipeline/artifacts/manifest.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/result_checks.h"
#include "pipeline/artifacts/checks/validation.h"
#include "sfm/colmap_test_support.h"

namespace tz::pipeline {
namespace {

using colmap_test::TempDir;
using colmap_test::write_file;
namespace stdfs = std::filesystem;

// Makes one manifest entry. A time or digest left out stays unset, and the canonical form then
// omits its key instead of writing null.
ArtifactFile file(std::string path, uint64_t size, std::optional<uint64_t> nanos = {},
                  std::optional<std::string> sha = {}) {
  ArtifactFile f;
  f.relative_path = std::move(path);
  f.file_size = size;
  f.modified_nanos = nanos;
  f.sha256 = std::move(sha);
  return f;
}

// The identities below were computed with sha256sum over the expected canonical bytes.
TEST(ManifestIdentity, CanonicalFormAndDigestAreByteExact) {
  // One name covers the escaping rules: tab, quote, backslash and a control byte are escaped,
  // while the two UTF-8 bytes and the slash pass through unchanged.
  const std::string odd = "b\t\"\\\x01\xc3\xa9/";
  // The files are passed in the order odd, "a/x", "a" and must come back as "a", "a/x", odd, so
  // the identity does not depend on the order in which files were found.
  auto m =
      make_manifest("attempt-1", "up", 3, std::nullopt,
                    {file(odd, 0), file("a/x", 2, 1700000000123456789ull, "ab"), file("a", 1)});
  ASSERT_TRUE(m) << m.error().display();
  ASSERT_EQ(m->files.size(), 3u);
  EXPECT_EQ(m->files[0].relative_path, "a");
  EXPECT_EQ(m->files[1].relative_path, "a/x");
  EXPECT_EQ(m->files[2].relative_path, odd);
  EXPECT_EQ(manifest_canonical_form("up", 3, std::nullopt, m->files),
            "[\"up\",3,null,[{\"relativePath\":\"a\",\"fileType\":\"regularFile\",\"fileSize\":1},"
            "{\"relativePath\":\"a/x\",\"fileType\":\"regularFile\",\"fileSize\":2,"
            "\"modifiedNanos\":1700000000123456789,\"sha256\":\"ab\"},{\"relativePath\":"
            "\"b\\t\\\"\\\\\\u0001\xc3\xa9/\",\"fileType\":\"regularFile\",\"fileSize\":0}]]");
  EXPECT_EQ(m->artifact_identity,
            "835d0544a4ad2d3251c0c10d98d3c6500c7577058b4f3b9e81cd9cddfde9be5c");

  // An empty semantic identity counts as present and is not the same as none; the next test
  // compares the two.
  auto empty_semantic = make_manifest("x", "up", 3, std::string(), {});
  ASSERT_TRUE(empty_semantic);
  EXPECT_EQ(empty_semantic->artifact_identity,
            "dc9c159947221c8123519140967039d3badb552ea1a297180e3a7ba720c04f3d");
}

TEST(ManifestIdentity, AttemptIsOutsideTheIdentityAndEveryOtherFieldInside) {
  // The attempt is the one thing that varies, so equal identities for "one" and "two" show that it
  // is not hashed.
  auto base = [](std::string attempt) {
    return *make_manifest(std::move(attempt), "up", 1, std::nullopt, {file("a", 1, 5, "d")});
  };
  const auto ref = base("one");
  EXPECT_EQ(base("two").artifact_identity, ref.artifact_identity);
  // Each entry differs from base("one") in a single argument, so a field dropped from the
  // canonical form would make one comparison fail. The last entry removes the time altogether,
  // which must differ from any set time as well.
  const std::vector<ArtifactManifest> changed = {
      value_of(make_manifest("one", "up2", 1, std::nullopt, {file("a", 1, 5, "d")})),
      value_of(make_manifest("one", "up", 2, std::nullopt, {file("a", 1, 5, "d")})),
      value_of(make_manifest("one", "up", 1, std::string(), {file("a", 1, 5, "d")})),
      value_of(make_manifest("one", "up", 1, std::nullopt, {file("b", 1, 5, "d")})),
      value_of(make_manifest("one", "up", 1, std::nullopt, {file("a", 2, 5, "d")})),
      value_of(make_manifest("one", "up", 1, std::nullopt, {file("a", 1, 6, "d")})),
      value_of(make_manifest("one", "up", 1, std::nullopt, {file("a", 1, 5, "e")})),
      value_of(make_manifest("one", "up", 1, std::nullopt, {file("a", 1, std::nullopt, "d")})),
  };
  for (const auto& c : changed) EXPECT_NE(c.artifact_identity, ref.artifact_identity);
}

TEST(ManifestIdentity, HashLabelPrefixesTheLittleEndianLength) {
  crypto::Sha256 h;
  // The length prefix keeps the boundary between labels in the digest. "ab" then "" gives lengths
  // 2 and 0, while "a" then "b" gives 1 and 1, so the two sequences cannot hash the same bytes.
  hash_label(h, "ab");
  hash_label(h, "");
  // sha256sum over "\x02\0\0\0\0\0\0\0ab" followed by eight zero bytes.
  EXPECT_EQ(h.finish_hex(), "e38fddf799dfc9884ea023573aeb35487342dc2b75837ecc5b72fd9386050ccb");
  // Without an attempt a fixed label is used. A given id is lowercased, so two spellings of one id
  // name the same attempt.
  EXPECT_EQ(attempt_label(std::nullopt), "legacy-run");
  EXPECT_EQ(attempt_label("0F8FAD5B-D9CB-469F-A165-70867728950E"),
            "0f8fad5b-d9cb-469f-a165-70867728950e");
}

TEST(ManifestRecords, StateJsonFormsRoundTrip) {
  project::ArtifactManifestSet set;
  EXPECT_EQ(set.to_json().dump(), R"({"version":0,"entries":{}})");
  set.version = 2;
  // "prepared" is inserted first but must be written after "brushCandidate": entries are dumped in
  // key order, which keeps the text stable.
  set.entries["prepared"] = value_of(make_manifest("a", "u", 1, std::nullopt, {file("f", 4)}));
  set.entries["brushCandidate"] = value_of(make_manifest("a", "u", 1, "s", {file("g", 4, 7, "h")}));
  const std::string text = set.to_json().dump();
  EXPECT_LT(text.find("\"brushCandidate\""), text.find("\"prepared\""));
  EXPECT_NE(text.find(R"({"relativePath":"f","fileType":"regularFile","fileSize":4})"),
            std::string::npos);
  // The two kinds of absence are written differently: a file entry omits its missing time and
  // digest, whereas a missing semantic identity is an explicit null.
  EXPECT_NE(text.find(R"("semanticIdentity":null)"), std::string::npos);
  auto back = json::from_text<project::ArtifactManifestSet>(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, set);

  // Reading rules: defaults, the unit-object form of the file type, refusals.
  auto lean = json::from_text<project::ArtifactManifest>(
      R"({"upstreamIdentity":"u","expectedCount":1,"files":[{"relativePath":"a","fileSize":1,)"
      R"("fileType":{"regularFile":null},"extra":1}]})");
  // The text has no attempt, no semantic identity and an unknown key "extra". The first reads as
  // an empty string, the second as none, and the unknown key is ignored.
  ASSERT_TRUE(lean) << lean.error().display();
  EXPECT_EQ(lean->attempt_id, "");
  EXPECT_FALSE(lean->semantic_identity);
  // In turn: a required key is missing, a key appears twice, and the file type is one that is not
  // known.
  for (const char* bad : {R"({"expectedCount":1,"files":[]})",
                          R"({"upstreamIdentity":"u","expectedCount":1,"files":[],"files":[]})",
                          R"({"upstreamIdentity":"u","expectedCount":1,)"
                          R"("files":[{"relativePath":"a","fileSize":1,"fileType":"dir"}]})"}) {
    EXPECT_FALSE(json::from_text<project::ArtifactManifest>(bad)) << bad;
  }
}

TEST(DescribeFile, DescribesHashesAndRefusesLinksAndEscapes) {
  TempDir t;
  const auto root = t / "root";
  // The backslash is part of a single file name here, not a separator. The description must turn
  // it into a slash, giving "sub/a/b.bin".
  write_file(root / "sub" / "a\\b.bin", "hello");
  write_file(t / "outside" / "o.bin", "x");
  stdfs::create_symlink(root / "sub" / "a\\b.bin", root / "link.bin");
  stdfs::create_directory_symlink(t / "outside", root / "out");
  CancellationToken cancel;

  // The third argument asks for the digest. Size and time are filled in either way, but without it
  // sha256 stays unset.
  auto d = describe_file_cancellable(root, root / "sub" / "a\\b.bin", true, cancel);
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->relative_path, "sub/a/b.bin");
  EXPECT_EQ(d->file_size, 5u);
  EXPECT_TRUE(d->modified_nanos);
  EXPECT_EQ(d->sha256, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  auto plain = describe_file_cancellable(root, root / "sub" / "a\\b.bin", false, cancel);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->sha256);

  // A link to a file inside the root, a file reached through a linked folder and a plain directory
  // are refused alike. A path that does not exist is an Io error instead, so callers can tell
  // absence from a forbidden kind.
  for (const auto& p : {root / "link.bin", root / "out" / "o.bin", root / "sub"}) {
    auto r = describe_file_cancellable(root, p, false, cancel);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().kind(), Error::Kind::UnsupportedPath) << p;
  }
  auto missing = describe_file_cancellable(root, root / "none", false, cancel);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Error::Kind::Io);

  write_file(t / "empty", "");
  EXPECT_EQ(value_of(hash_file_cancellable(t / "empty", cancel)),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // An empty file has no content to read, yet the cancelled token must still be noticed.
  cancel.cancel();
  auto c = hash_file_cancellable(t / "empty", cancel);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is_cancelled());
}

TEST(Listing, RegularFilesAndOptionalFile) {
  TempDir t;
  write_file(t / "r" / "b", "1");
  write_file(t / "r" / "a" / "x", "1");
  write_file(t / "r" / "a-b", "1");
  // Paths are compared component by component: "a" is a prefix of "a-b" and therefore sorts first,
  // whatever follows it in "a/x". A byte-wise sort of the whole string would reverse these two.
  auto files = regular_files_recursive(t / "r");
  ASSERT_TRUE(files);
  // Component-wise: "a/x" sorts before "a-b" although '-' < '/' as bytes.
  EXPECT_EQ(*files,
            (std::vector<stdfs::path>{t / "r" / "a" / "x", t / "r" / "a-b", t / "r" / "b"}));
  stdfs::create_directory(t / "e");
  // An empty folder is a valid, empty listing, while a missing folder is an error.
  EXPECT_TRUE(regular_files_recursive(t / "e")->empty());
  EXPECT_FALSE(regular_files_recursive(t / "missing"));

  // Present gives true and absent gives false, but a directory in the file's place is an error, so
  // it cannot pass for "not there".
  EXPECT_EQ(value_of(optional_file(t / "r" / "b")), true);
  EXPECT_EQ(value_of(optional_file(t / "nothing")), false);
  EXPECT_EQ(error_of(optional_file(t / "r")).kind(), Error::Kind::UnsupportedPath);

  // A socket deep below refuses the whole listing.
  const auto sock_path = t / "r" / "a" / "s";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  // Binding is what creates the socket's entry in the folder. The address must be filled in before
  // this call.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto refused = regular_files_recursive(t / "r");
  ::close(fd);
  // The socket is closed before this check because a failing ASSERT leaves the test at once.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::UnsupportedPath);
}

TEST(Listing, FileStampsNoticeTouchesAndReplacements) {
  TempDir t;
  CancellationToken cancel;
  // A root that does not exist yields no stamps and no error, so a caller must treat an empty list
  // as "nothing known".
  EXPECT_TRUE(file_stamps({t / "absent"}, cancel)->empty());
  write_file(t / "o" / "f", "abc");
  auto before = file_stamps({t / "o"}, cancel);
  ASSERT_TRUE(before);
  // The folder gets a stamp of its own, placed ahead of the file in it: one for "o" and one for
  // "f".
  ASSERT_EQ(before->size(), 2u);
  EXPECT_TRUE((*before)[0].directory);
  EXPECT_EQ(value_of(file_stamps({t / "o"}, cancel)), *before);

  // Same bytes and same modification time, but a new inode.
  stdfs::copy_file(t / "o" / "f", t / "copy");
  // The time is read from the original, so this has to happen before the rename replaces that
  // file.
  stdfs::last_write_time(t / "copy", stdfs::last_write_time(t / "o" / "f"));
  stdfs::rename(t / "copy", t / "o" / "f");
  EXPECT_NE(value_of(file_stamps({t / "o"}, cancel)), *before);

  stdfs::create_symlink(t / "o" / "f", t / "o" / "l");
  EXPECT_EQ(error_of(file_stamps({t / "o"}, cancel)).kind(), Error::Kind::UnsupportedPath);
  cancel.cancel();
  // The link is still in place, so this also shows that cancellation is reported ahead of the
  // unsupported path.
  EXPECT_TRUE(error_of(file_stamps({t / "o"}, cancel)).is_cancelled());
}

TEST(ManifestRules, MatchingSemanticAndCandidate) {
  // The tag at the front of the semantic identity selects the v2 rule; the text after it stands
  // for the rows.
  const std::string v2 = std::string(kMatchesV2Tag) + "abc";
  auto db = [&](uint64_t size, std::string sha, std::optional<std::string> sem) {
    return *make_manifest("a", "up", 4, std::move(sem), {file("db", size, 1, std::move(sha))});
  };
  // v2: rows count, bytes do not.
  EXPECT_TRUE(matching_manifest_match(db(1, "x", v2), db(2, "y", v2)));
  // Size and digest are equal and just the semantic identity differs, which is enough to fail
  // under v2.
  EXPECT_FALSE(matching_manifest_match(db(1, "x", v2), db(1, "x", v2 + "d")));
  // Legacy: bytes count, a missing digest never matches, an empty list never matches.
  EXPECT_TRUE(matching_manifest_match(db(1, "x", std::nullopt), db(1, "x", "other")));
  EXPECT_FALSE(matching_manifest_match(db(1, "x", std::nullopt), db(1, "y", std::nullopt)));
  // Equal sizes prove nothing without a digest, so two entries that both lack one are not the same
  // content.
  EXPECT_FALSE(same_file_content(file("a", 1), file("a", 1)));
  auto empty = value_of(make_manifest("a", "up", 4, std::nullopt, {}));
  EXPECT_FALSE(matching_manifest_match(empty, empty));
  // The attempts differ and there are no files, yet the manifests match: equal semantic identities
  // carry this rule.
  EXPECT_TRUE(semantic_manifest_match(value_of(make_manifest("a", "up", 4, "s", {})),
                                      value_of(make_manifest("b", "up", 4, "s", {}))));

  // Candidate: a legacy saved manifest is compared with the fresh files without a semantic id.
  auto fresh = value_of(make_manifest("b", "up", 4, "recipe", {file("m.ply", 9, 2, "p")}));
  auto legacy = value_of(make_manifest("old", "up", 4, std::nullopt, {file("m.ply", 9, 2, "p")}));
  // The semantic id is hashed into the identity, so legacy and fresh have different identities
  // although their files agree. The rule has to leave "recipe" out of the fresh side before
  // comparing.
  EXPECT_TRUE(candidate_manifest_match(legacy, fresh));
  EXPECT_TRUE(candidate_manifest_match(fresh, fresh));
  auto blank = fresh;
  // With its identity cleared a manifest no longer matches, even though its other fields equal
  // those of the fresh one.
  blank.artifact_identity.clear();
  EXPECT_FALSE(candidate_manifest_match(blank, fresh));
  auto moved = value_of(make_manifest("b", "up2", 4, "recipe", {file("m.ply", 9, 2, "p")}));
  EXPECT_FALSE(candidate_manifest_match(fresh, moved));
}

TEST(ArtifactValidation, OnlyDamageMeansNotUsable) {
  CancellationToken cancel;
  // The flag tells whether the error means the artifact cannot be used. A missing file or bad data
  // does; denied access, a blocked read or a cancellation does not, since the artifact may still
  // be good. An added context must not change the verdict on the error inside it.
  const std::pair<Error, bool> cases[] = {
      {Error::unsupported_path("x"), true},
      {Error::message("m"), true},
      {Error::json("j"), true},
      {Error::io_errno(ENOENT), true},
      {Error::io(IoError::custom("bad", kInvalidDataCode)), true},
      {Error::io(invalid_data_error("bad")), true},
      {Error::io(unexpected_eof_error()), true},
      {Error::io(IoError::custom("read failed")), false},
      {Error::context("reading", Error::io_errno(ENOENT)), true},
      {Error::io_errno(EACCES), false},
      {Error::io_errno(EWOULDBLOCK), false},
      {Error::cancelled(), false},
  };
  for (const auto& [e, unusable] : cases) {
    EXPECT_EQ(invalid_artifact_error(e), unusable) << e.display();
    // An error that means damage becomes a success holding an empty optional, so r has a value
    // exactly when unusable is true. Other errors stay errors and reach the caller.
    auto r = usable_validation<int>(fail(e), cancel);
    EXPECT_EQ(r.has_value(), unusable) << e.display();
    if (r) {
      EXPECT_FALSE(*r);
    }
  }
  // The inner value_of takes the optional out of the result and the outer one takes the 7 out of
  // the optional.
  EXPECT_EQ(value_of(value_of(usable_validation<int>(7, cancel))), 7);
  cancel.cancel();
  // The value is good, but a cancelled token overrides it.
  EXPECT_TRUE(error_of(usable_validation<int>(7, cancel)).is_cancelled());
}

TEST(ArtifactValidation, ManifestPathsStayInsideTheRoot) {
  EXPECT_EQ(value_of(manifest_file_path("/p", "work/frames/a.png")),
            stdfs::path("/p/work/frames/a.png"));
  // Some of these, such as "a//b", "./a" and "a/", would stay inside the root and are refused all
  // the same: a path must already be in plain relative form. The backslash case is treated as if
  // it had separators, although it is a single name on POSIX.
  for (const char* bad :
       {"", "/etc/passwd", "../x", "a/../../x", "a//b", "./a", "a\\..\\b", "a/"}) {
    auto r = manifest_file_path("/p", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), Error::Kind::UnsupportedPath) << bad;
  }
}

}  // namespace
}  // namespace tz::pipeline
