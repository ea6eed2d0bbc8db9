// The firmware set's check: minisign's key and signature files, SHA256SUMS, and the verdict on a
// folder, against sets that Debian's minisign signed (tests/firmware_set/make-fixtures).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "firmware_set/check.hpp"
#include "firmware_set/manifest.hpp"
#include "firmware_set/minisign.hpp"
#include "platform/files.hpp"
#include "scratch_folder.hpp"

namespace {

using firmware_set::SetKind;

// The tests lean on the order of these two: the signed SHA256SUMS fixture lists this file on its
// first line, so the first 64 characters of that fixture are its digest, and the first line alone
// leaves the other name unlisted.
constexpr const char* DRAVIK = "KOLU_FW_6512AB34.fw";
constexpr const char* SOLMERE = "SOLMERE_FW_650F0C11.fw";

// Most callers run while a scratch folder is the current folder, so the path has to start at
// DRAVIK_SOURCE_DIR; a bare name would look in the scratch folder.
std::string fixture(const std::string& name) {
    const auto path = std::filesystem::path(DRAVIK_SOURCE_DIR) / "tests" / "firmware_set" / name;
    auto content = platform::read_whole_file(path.string());
    // Throwing keeps a lost fixture from passing as empty text, which some cases would rightly
    // refuse and so seem to pass.
    if (!content) {
        throw std::runtime_error("no fixture " + path.string());
    }
    return *content;
}

// The key id that minisign wrote into the key file's comment.
std::string key_id_in_comment(const std::string& key_file) {
    // Takes the first line and keeps what follows its last space. The id thus comes from the text
    // of the comment and not from the decoded key, which makes it an independent value to compare
    // with.
    const std::string text = fixture(key_file);
    const std::string line = text.substr(0, text.find('\n'));
    return line.substr(line.rfind(' ') + 1);
}

// Puts a CR before each LF without looking at what stands there already, so it wants text with
// bare LF ends; a CR LF in the input would come out as CR CR LF.
std::string with_crlf(const std::string& text) {
    std::string out;
    for (const char c : text) {
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Base64, as minisign writes it

struct Base64Case {
    std::string text;
    // No value means the text must be refused. An empty string is a different answer: the text is
    // good and decodes to no bytes, as the empty text does.
    std::optional<std::string> bytes;
};

class Base64 : public testing::TestWithParam<Base64Case> {};

TEST_P(Base64, DecodesOnlyStandardPaddedText) {
    const auto decoded = firmware_set::decode_base64(GetParam().text);
    // The refused cases leave here, since the comparison below reads through the optional in the
    // parameter.
    if (!GetParam().bytes) {
        EXPECT_FALSE(decoded);
        return;
    }
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *GetParam().bytes);
}

// A decoded group is 24 bits. "TQ==" gives 010011 010000, whose first eight bits are 0x4D, "M",
// with four zero bits left over. "TR==" gives 010011 010001: the same first byte, but a leftover
// 1, so it is refused and one byte keeps one spelling. "+/+/" is 62, 63, 62, 63, which makes fb ff
// bf and covers both characters in which the URL alphabet differs. Even a line end after a good
// group is refused, so a caller has to strip it first.
INSTANTIATE_TEST_SUITE_P(
    Texts, Base64,
    testing::Values(Base64Case{"", ""}, Base64Case{"TWFu", "Man"}, Base64Case{"TWE=", "Ma"},
                    Base64Case{"TQ==", "M"}, Base64Case{"+/+/", "\xfb\xff\xbf"},
                    Base64Case{"TWF", std::nullopt},       // not whole groups
                    Base64Case{"TW=u", std::nullopt},      // padding inside
                    Base64Case{"T===", std::nullopt},      // too much padding
                    Base64Case{"TR==", std::nullopt},      // bits left over under the padding
                    Base64Case{"TWE=TWFu", std::nullopt},  // padding before the end
                    Base64Case{"TW-_", std::nullopt},      // the URL alphabet
                    Base64Case{"TWFu\n", std::nullopt}, Base64Case{"TW u", std::nullopt}));

// ---------------------------------------------------------------------------------------------
// Key and signature files

TEST(MinisignKey, ReadsTheIdThatMinisignShows) {
    for (const auto* name : {"key-a.pub", "key-b.pub"}) {
        const auto key = firmware_set::read_public_key(fixture(name));
        ASSERT_TRUE(std::holds_alternative<firmware_set::PublicKey>(key)) << name;
        // The id text is compared with the one minisign printed itself, so a wrong byte order or a
        // wrong place in the decoded key would show up here.
        EXPECT_EQ(firmware_set::key_id_text(std::get<firmware_set::PublicKey>(key).key_id),
                  key_id_in_comment(name));
    }
    // A key file saved with CR LF ends must read as well. Since base64 decoding refuses stray
    // characters, the reader has to drop the CR before it decodes.
    const auto crlf = firmware_set::read_public_key(with_crlf(fixture("key-a.pub")));
    EXPECT_TRUE(std::holds_alternative<firmware_set::PublicKey>(crlf));
}

struct KeyTextCase {
    // Becomes part of the test's name, so it may hold letters, digits and underscores only and
    // must differ from the other cases' names.
    std::string name;
    // Gets the good text of key-a.pub and returns the text to be read instead. A case may ignore
    // what it gets and return something of its own.
    std::function<std::string(std::string)> change;
    std::string reason;
};

class BadKeyFile : public testing::TestWithParam<KeyTextCase> {};

TEST_P(BadKeyFile, IsRefusedWithItsReason) {
    const auto key = firmware_set::read_public_key(GetParam().change(fixture("key-a.pub")));
    // An ASSERT and not an EXPECT: std::get on the other alternative would throw and hide which
    // check failed.
    ASSERT_TRUE(std::holds_alternative<firmware_set::ReadFailure>(key));
    EXPECT_EQ(std::get<firmware_set::ReadFailure>(key).reason, GetParam().reason);
}

// Changes the first place where the text occurs and leaves later ones alone. The caller must pick
// a text that is found first in the spot it means.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    // Without this a fixture made anew with other wording would go unchanged into the test, and
    // the case would no longer try what its name says.
    if (at == std::string::npos) {
        throw std::runtime_error("no " + from + " in the fixture");
    }
    return text.replace(at, from.size(), to);
}

// The second line's first characters.
std::string second_line_with(std::string text, std::size_t at, char c) {
    // The index counts from the character after the first line end and is not checked, so it must
    // lie inside the text. The text needs a line end: without one, npos + 1 wraps to 0 and the
    // first line would be changed.
    text[text.find('\n') + 1 + at] = c;
    return text;
}

// The reasons tell the steps of the reader apart. '!' is no base64 character, so decoding fails.
// 'Q' is one, so decoding succeeds and the refusal comes from the algorithm bytes at the front of
// the key. A signature file has the same outer shape, a comment and then a base64 line, and is
// refused at that later step too. NoKeyLine keeps the first line with its end, so the comment is
// accepted and the next line is what is lacking.
INSTANTIATE_TEST_SUITE_P(
    Changes, BadKeyFile,
    testing::Values(
        KeyTextCase{"BadBase64", [](std::string t) { return second_line_with(t, 5, '!'); },
                    "its key line is not base64"},
        KeyTextCase{"Empty", [](const std::string&) { return std::string(); },
                    "its first line is not an untrusted comment"},
        KeyTextCase{"NoKeyLine", [](const std::string& t) { return t.substr(0, t.find('\n') + 1); },
                    "it has no key line"},
        KeyTextCase{"NotEd25519", [](std::string t) { return second_line_with(t, 0, 'Q'); },
                    "its key line is not an Ed25519 key"},
        KeyTextCase{"ASignatureFile",
                    [](const std::string&) { return fixture("SHA256SUMS.minisig"); },
                    "its key line is not an Ed25519 key"}),
    [](const auto& info) { return info.param.name; });

TEST(MinisignSignature, ReadsBothForms) {
    const auto prehashed = firmware_set::read_signature(fixture("SHA256SUMS.minisig"));
    // The legacy form is read through CR LF ends on purpose: its trusted comment is compared below
    // without a CR, so the reader must strip the line end before it keeps the comment.
    const auto legacy = firmware_set::read_signature(with_crlf(fixture("legacy.minisig")));
    ASSERT_TRUE(std::holds_alternative<firmware_set::Signature>(prehashed));
    ASSERT_TRUE(std::holds_alternative<firmware_set::Signature>(legacy));
    EXPECT_TRUE(std::get<firmware_set::Signature>(prehashed).prehashed);
    EXPECT_FALSE(std::get<firmware_set::Signature>(legacy).prehashed);
    EXPECT_EQ(std::get<firmware_set::Signature>(prehashed).trusted_comment,
              "release 1.2 of the set");
    EXPECT_EQ(std::get<firmware_set::Signature>(legacy).trusted_comment, "legacy release 1.2");
}

TEST(MinisignSignature, CutShortAtAnyLineIsRefused) {
    const std::string whole = fixture("SHA256SUMS.minisig");
    // Tries each length from 0 to two less than the whole, so a cut falls inside lines as well as
    // between them. The cut that drops just the last character is left out, because a lost final
    // line end does not make a signature incomplete.
    for (std::size_t end = 0; end < whole.size() - 1; ++end) {
        const std::string cut = whole.substr(0, end);
        const auto read = firmware_set::read_signature(cut);
        // The length is printed on failure, as it alone tells which of the many cuts was accepted.
        EXPECT_TRUE(std::holds_alternative<firmware_set::ReadFailure>(read)) << end;
    }
}

// ---------------------------------------------------------------------------------------------
// SHA256SUMS

struct ManifestCase {
    std::string name;
    std::string text;
    std::map<std::string, char> first_digit;  // each name listed, and its digest's first digit
    std::string failure;                      // empty: read
};

class ManifestText : public testing::TestWithParam<ManifestCase> {};

// Exactly 64 digits, the length of a SHA-256 in hex. The case ShortHash takes one off to get 63.
const std::string HASH_A(64, 'a');
// Starts with an upper-case digit, while the cases expect 'b' in the result. This is how they
// check that upper-case digits are accepted and that to_hex writes lower case.
const std::string HASH_B = "B" + std::string(63, '0');

TEST_P(ManifestText, ReadsAsSha256sumDoes) {
    const auto read = firmware_set::read_manifest(GetParam().text);
    // A case with a failure text ends here; its first_digit stays unused.
    if (!GetParam().failure.empty()) {
        ASSERT_TRUE(std::holds_alternative<firmware_set::ManifestFailure>(read));
        EXPECT_EQ(std::get<firmware_set::ManifestFailure>(read).reason, GetParam().failure);
        return;
    }
    ASSERT_TRUE(std::holds_alternative<firmware_set::Manifest>(read));
    // The whole listing is reduced to name and first digit, then compared as one map. That catches
    // a name too many or too few as well as a digest given to the wrong name.
    std::map<std::string, char> digits;
    for (const auto& [name, digest] : std::get<firmware_set::Manifest>(read)) {
        digits[name] = to_hex(digest).front();
    }
    EXPECT_EQ(digits, GetParam().first_digit);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ManifestText,
    testing::Values(
        ManifestCase{"TextMark", HASH_A + "  a.fw\n", {{"a.fw", 'a'}}, ""},
        ManifestCase{"BinaryMark", HASH_A + " *a.fw\n", {{"a.fw", 'a'}}, ""},
        ManifestCase{"Crlf",
                     HASH_A + "  a.fw\r\n" + HASH_B + " *b.fw\r\n",
                     {{"a.fw", 'a'}, {"b.fw", 'b'}},
                     ""},
        ManifestCase{"NoLastLineEnd", HASH_A + "  a.fw", {{"a.fw", 'a'}}, ""},
        ManifestCase{"NameWithSpaces", HASH_A + "  a b.fw\n", {{"a b.fw", 'a'}}, ""},
        ManifestCase{"EscapedName", "\\" + HASH_A + "  a\\\\b\\nc\n", {{"a\\b\nc", 'a'}}, ""},
        ManifestCase{"CommentsAndEmptyLines",
                     "# made by hand\n\n" + HASH_A + "  a.fw\n\n",
                     {{"a.fw", 'a'}},
                     ""},
        ManifestCase{"Empty", "", {}, ""},
        ManifestCase{
            "ListedTwice", HASH_A + "  a.fw\n" + HASH_B + " *a.fw\n", {}, "a.fw is listed twice"},
        ManifestCase{
            "ShortHash", HASH_A.substr(1) + "  a.fw\n", {}, "line 1 is not a SHA-256 line"},
        ManifestCase{"OneSpace", HASH_A + " a.fw\n", {}, "line 1 is not a SHA-256 line"},
        ManifestCase{"NoName", HASH_A + "  \n", {}, "line 1 is not a SHA-256 line"},
        ManifestCase{
            "NotHex", "\n" + std::string(64, 'g') + "  a.fw\n", {}, "line 2 is not a SHA-256 line"},
        ManifestCase{
            "BsdTag", "SHA256 (a.fw) = " + HASH_A + "\n", {}, "line 1 is not a SHA-256 line"},
        ManifestCase{"BadEscape", "\\" + HASH_A + "  a\\t\n", {}, "line 1 is not a SHA-256 line"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// A set in a folder: the verdict

// The signed set of the fixtures in a scratch folder (the current folder while it lives), with
// key-a trusted unless a case says otherwise.
struct SetCase {
    // Also the test's name, under the same limits as in the tables above.
    std::string name;
    std::function<void(sim::ScratchFolder&)> change;  // what the case does to the folder
    // Key fixtures by file name. A case that writes {} here gets no trusted key at all, not this
    // default, so the unsigned cases must spell it out while short cases may leave it off.
    std::vector<std::string> trusted{"key-a.pub"};
    // Expected for refused sets too, since it tells how far the check came: a changed firmware
    // file under a good signature is still a signed_set, a bad signature leaves hashes_only, and a
    // manifest that cannot be used leaves unchecked.
    SetKind kind = SetKind::signed_set;
    std::string refused_file{};  // empty: the set passes
    // The complete line, compared as a whole and only when a refused file is named.
    std::string line{};
};

class SignedSet : public testing::TestWithParam<SetCase> {};

TEST_P(SignedSet, VerdictNamesTheFileAndTheReason) {
    sim::ScratchFolder dir;
    // The good set is written first and the case then spoils it, so each case differs from a
    // passing set by its own change alone.
    for (const auto* name : {DRAVIK, SOLMERE, "SHA256SUMS", "SHA256SUMS.minisig"}) {
        dir.write(name, fixture(name));
    }
    GetParam().change(dir);
    std::vector<firmware_set::TrustedKey> keys;
    for (const auto& name : GetParam().trusted) {
        // Trusted keys go through the same reader as in the tests above; std::get throws if a key
        // fixture does not read, which ends the case with a failure.
        const auto key = firmware_set::read_public_key(fixture(name));
        keys.push_back({std::get<firmware_set::PublicKey>(key), name});
    }

    // The names carry no folder, so they are looked up in the current folder, which is the scratch
    // folder while dir lives.
    const auto check = firmware_set::check_firmware_set({DRAVIK, SOLMERE}, keys);

    EXPECT_EQ(check.kind, GetParam().kind);
    // One entry for each name asked for, even when the set is refused or a file is gone. It is an
    // ASSERT because the next line indexes the list.
    ASSERT_EQ(check.files.size(), 2U);
    EXPECT_EQ(check.files[0].name, DRAVIK);
    if (GetParam().refused_file.empty()) {
        // The text after << is evaluated only when the expectation fails, which is when a refusal
        // is there to be read.
        EXPECT_FALSE(check.refusal) << check.refusal->line;
        return;
    }
    ASSERT_TRUE(check.refusal);
    EXPECT_EQ(check.refusal->file, GetParam().refused_file);
    EXPECT_EQ(check.refusal->line, GetParam().line);
}

void nothing(sim::ScratchFolder& /*dir*/) {}

void change_byte(sim::ScratchFolder& dir, const std::string& name, std::size_t at) {
    std::string content = fixture(name);
    // Flipping a bit always gives another byte, where writing a fixed one might match what is
    // there. The size stays the same, so the change can be found only through the content. The
    // index must lie inside the file.
    content[at] = static_cast<char>(content[at] ^ 0x01);
    dir.write(name, content);
}

void remove(sim::ScratchFolder& dir, const std::string& name) {
    std::filesystem::remove(dir.path() / name);
}

// Read while static objects are set up, before main. A missing key fixture throws there, where
// nothing can catch it, and ends the program before a test has run.
const std::string KEY_A = key_id_in_comment("key-a.pub");
const std::string KEY_B = key_id_in_comment("key-b.pub");
// Shared by the refusals for a missing signature and for a missing manifest, which differ only in
// the file they name.
const std::string MUST_BE_SIGNED = "a trusted key is installed, so the firmware set must be signed";

INSTANTIATE_TEST_SUITE_P(
    Cases, SignedSet,
    testing::Values(
        SetCase{"GoodPrehashed", nothing},
        SetCase{"GoodLegacy",
                [](auto& dir) { dir.write("SHA256SUMS.minisig", fixture("legacy.minisig")); }},
        SetCase{"ByteOfAFirmwareFileChanged",
                [](auto& dir) { change_byte(dir, SOLMERE, 40); },
                {"key-a.pub"},
                SetKind::signed_set,
                SOLMERE,
                "ERROR: Firmware file does not match its SHA-256 in SHA256SUMS: "
                "SOLMERE_FW_650F0C11.fw"},
        SetCase{"ManifestChangedAfterSigning",
                [](auto& dir) { dir.write("SHA256SUMS", fixture("SHA256SUMS") + "# later\n"); },
                {"key-a.pub"},
                SetKind::hashes_only,
                "SHA256SUMS.minisig",
                "ERROR: SHA256SUMS.minisig is not valid: the signature does not match SHA256SUMS"},
        SetCase{"LegacyManifestChangedAfterSigning",
                [](auto& dir) {
                    // The legacy form signs the manifest itself and not a hash of it, so a change
                    // to the manifest has to be caught on this path separately.
                    dir.write("SHA256SUMS.minisig", fixture("legacy.minisig"));
                    // Byte 3 is a digit of the first digest. The flipped digit must still be hex,
                    // for the verdict expected is about the signature: '0' becomes '1', but 'a'
                    // would become a backquote and the manifest would not read at all. The altered
                    // digest no longer fits its firmware file either, yet the signature is what
                    // gets reported.
                    change_byte(dir, "SHA256SUMS", 3);
                },
                {"key-a.pub"},
                SetKind::hashes_only,
                "SHA256SUMS.minisig",
                "ERROR: SHA256SUMS.minisig is not valid: the signature does not match SHA256SUMS"},
        SetCase{"SignedByAnotherKey",
                [](auto& dir) { dir.write("SHA256SUMS.minisig", fixture("other-key.minisig")); },
                {"key-a.pub"},
                SetKind::hashes_only,
                "SHA256SUMS.minisig",
                "ERROR: SHA256SUMS.minisig is signed by a key that is not trusted: " + KEY_B},
        SetCase{"SignedByTheSecondOfTwoTrustedKeys",
                [](auto& dir) { dir.write("SHA256SUMS.minisig", fixture("other-key.minisig")); },
                {"key-a.pub", "key-b.pub"}},
        SetCase{"TruncatedSignature",
                [](auto& dir) {
                    // Half of the text cannot hold all its lines. The reason expected is the cut,
                    // wherever in a line it falls, and not a complaint about base64.
                    const std::string sig = fixture("SHA256SUMS.minisig");
                    dir.write("SHA256SUMS.minisig", sig.substr(0, sig.size() / 2));
                },
                {"key-a.pub"},
                SetKind::hashes_only,
                "SHA256SUMS.minisig",
                "ERROR: SHA256SUMS.minisig is not a minisign signature: it is cut short"},
        SetCase{"TamperedTrustedComment",
                [](auto& dir) {
                    // The manifest and its own signature stay good here. Minisign signs the
                    // trusted comment with a second signature, and that is the one that must fail.
                    // The new text has the same length, so only its content gives it away.
                    dir.write("SHA256SUMS.minisig", replaced(fixture("SHA256SUMS.minisig"),
                                                             "release 1.2", "release 1.3"));
                },
                {"key-a.pub"},
                SetKind::hashes_only,
                "SHA256SUMS.minisig",
                "ERROR: SHA256SUMS.minisig is not valid: its trusted comment does not match its "
                "signature"},
        SetCase{"NoSignatureWithAKeyInstalled",
                [](auto& dir) { remove(dir, "SHA256SUMS.minisig"); },
                {"key-a.pub"},
                SetKind::hashes_only,
                "SHA256SUMS.minisig",
                "ERROR: SHA256SUMS.minisig is missing: " + MUST_BE_SIGNED},
        // There but not readable: a folder in its place (as root, rights cannot be taken away).
        SetCase{"ManifestThatCannotBeReadWithoutAKey",
                [](auto& dir) {
                    // The file must go first, as a directory cannot be created where a file of
                    // that name stands.
                    remove(dir, "SHA256SUMS");
                    std::filesystem::create_directory(dir.path() / "SHA256SUMS");
                },
                {},
                SetKind::unchecked,
                "SHA256SUMS",
                "ERROR: Could not read SHA256SUMS: it is there but cannot be read"},
        SetCase{"KeyInstalledAndNoManifest",
                [](auto& dir) {
                    // The same empty state passes without a key, in NeitherKeyNorManifest. Here
                    // the installed key turns the missing manifest into a refusal.
                    remove(dir, "SHA256SUMS");
                    remove(dir, "SHA256SUMS.minisig");
                },
                {"key-a.pub"},
                SetKind::unchecked,
                "SHA256SUMS",
                "ERROR: SHA256SUMS is missing: " + MUST_BE_SIGNED},
        SetCase{"FileListedTwice",
                [](auto& dir) {
                    // The doubled text no longer fits its signature either. The refusal expected
                    // names SHA256SUMS and the kind is unchecked, so a manifest that does not
                    // parse is reported before its signature is judged.
                    dir.write("SHA256SUMS", fixture("SHA256SUMS") + fixture("SHA256SUMS"));
                },
                {"key-a.pub"},
                SetKind::unchecked,
                "SHA256SUMS",
                "ERROR: Could not read SHA256SUMS: KOLU_FW_6512AB34.fw is listed twice"},
        SetCase{"FileNotListed",
                [](auto& dir) {
                    // Keeps the first line with its end, so the first firmware file is still
                    // listed and the second is in the folder but not in the manifest.
                    const std::string sums = fixture("SHA256SUMS");
                    dir.write("SHA256SUMS", sums.substr(0, sums.find('\n') + 1));
                },
                {},
                SetKind::hashes_only,
                SOLMERE,
                "ERROR: Firmware file not listed in SHA256SUMS: SOLMERE_FW_650F0C11.fw"},
        // No key: the hashes alone, CR LF and binary marks as sha256sum writes them on Windows.
        SetCase{"UnsignedWithCrlfAndBinaryMarks",
                [](auto& dir) {
                    // The signature file is still there and does not fit the changed text. With no
                    // trusted key it is not judged, so the set passes on its hashes alone.
                    dir.write("SHA256SUMS", with_crlf(replaced(
                                                replaced(fixture("SHA256SUMS"), "  KOLU", " *KOLU"),
                                                "  SOLMERE", " *SOLMERE")));
                },
                {},
                SetKind::hashes_only},
        SetCase{"UnsignedByteChanged",
                [](auto& dir) { change_byte(dir, DRAVIK, 0); },
                {},
                SetKind::hashes_only,
                DRAVIK,
                "ERROR: Firmware file does not match its SHA-256 in SHA256SUMS: "
                "KOLU_FW_6512AB34.fw"},
        SetCase{"NeitherKeyNorManifest",
                [](auto& dir) {
                    remove(dir, "SHA256SUMS");
                    // The changed byte has nothing to be compared with once the manifest is gone,
                    // so the set passes and its kind, unchecked, is what tells the caller so.
                    change_byte(dir, DRAVIK, 0);
                },
                {},
                SetKind::unchecked},
        // A configured file that is missing is the update's business, when a unit needs it.
        SetCase{"ConfiguredFileMissing", [](auto& dir) { remove(dir, SOLMERE); }}),
    [](const auto& info) { return info.param.name; });

TEST(SetCheck, DescribesEachFileAndTheSigner) {
    sim::ScratchFolder dir;
    for (const auto* name : {DRAVIK, "SHA256SUMS", "SHA256SUMS.minisig"}) {
        dir.write(name, fixture(name));
    }
    // Present, but with neither a firmware header nor the listed digest. Its entry must report
    // both, while the entry before it stays good.
    dir.write(SOLMERE, "no header");
    const auto key =
        std::get<firmware_set::PublicKey>(firmware_set::read_public_key(fixture("key-a.pub")));

    // The third name is not in the folder at all. It still gets its entry, in the order asked,
    // with present false.
    const auto check =
        firmware_set::check_firmware_set({DRAVIK, SOLMERE, "KOLU_FW_1.fw"}, {{key, "key-a.pub"}});

    ASSERT_TRUE(check.signer);
    EXPECT_EQ(check.signer->key_id, KEY_A);
    EXPECT_EQ(check.signer->trusted_comment, "release 1.2 of the set");
    EXPECT_EQ(firmware_set::signature_key_id_field(check), KEY_A);
    EXPECT_EQ(firmware_set::trusted_comment_field(check), "release 1.2 of the set");
    ASSERT_EQ(check.files.size(), 3U);
    const std::string sums = fixture("SHA256SUMS");
    EXPECT_TRUE(check.files[0].present);
    EXPECT_EQ(check.files[0].size, fixture(DRAVIK).size());
    // The first line of the manifest belongs to the first file, and its first 64 characters are
    // the digest in lower-case hex, the same form as the entry's.
    EXPECT_EQ(check.files[0].sha256, sums.substr(0, 64));
    EXPECT_TRUE(check.files[0].header_valid);
    EXPECT_FALSE(check.files[0].refusal);
    EXPECT_FALSE(check.files[1].header_valid);
    // Each file carries a refusal of its own beside the one for the whole set, so a listing can
    // show what is wrong file by file.
    ASSERT_TRUE(check.files[1].refusal);
    EXPECT_EQ(check.files[1].refusal->file, SOLMERE);
    EXPECT_FALSE(check.files[2].present);
    // The note is for sets without a trusted key; a verified signer leaves it unset, even with a
    // refused file in the set.
    EXPECT_FALSE(firmware_set::unsigned_note(check));
}

TEST(SetCheck, UnsignedSetHasItsNoteAndNoSigner) {
    sim::ScratchFolder dir;
    // The signature is in the folder too. The set still counts as unsigned, because what matters
    // is a trusted key to check it with, not that the file exists.
    for (const auto* name : {DRAVIK, SOLMERE, "SHA256SUMS", "SHA256SUMS.minisig"}) {
        dir.write(name, fixture(name));
    }
    const auto check = firmware_set::check_firmware_set({DRAVIK, SOLMERE}, {});
    EXPECT_EQ(check.kind, SetKind::hashes_only);
    EXPECT_FALSE(check.refusal);
    EXPECT_EQ(firmware_set::unsigned_note(check),
              "WARNING: The firmware set is unsigned: no trusted key is installed, so SHA256SUMS "
              "is checked for its hashes only");
    EXPECT_EQ(firmware_set::signature_key_id_field(check), "unsigned");
    // The signature file has a trusted comment, but nothing has verified it, so it must not be
    // shown.
    EXPECT_EQ(firmware_set::trusted_comment_field(check), "");
}

// With neither a key nor a manifest the files are left unread, unless a description is asked for.
TEST(SetCheck, NothingToCheckAgainstReadsNoFileUnlessAsked) {
    sim::ScratchFolder dir;
    dir.write(DRAVIK, fixture(DRAVIK));
    const auto plain = firmware_set::check_firmware_set({DRAVIK}, {});
    ASSERT_EQ(plain.files.size(), 1U);
    // The file is in the folder. In this case present is false because it was not read, so a
    // caller must not take the flag as proof that a file is missing.
    EXPECT_FALSE(plain.files[0].present);
    EXPECT_FALSE(plain.refusal);

    // The third argument asks for the description: the file is now read and hashed, though the
    // kind stays unchecked and nothing is refused.
    const auto described = firmware_set::check_firmware_set({DRAVIK}, {}, true);
    EXPECT_EQ(described.kind, SetKind::unchecked);
    ASSERT_EQ(described.files.size(), 1U);
    EXPECT_TRUE(described.files[0].present);
    EXPECT_EQ(described.files[0].size, fixture(DRAVIK).size());
    EXPECT_EQ(described.files[0].sha256, fixture("SHA256SUMS").substr(0, 64));
    EXPECT_FALSE(described.refusal);
}

// A file read after the check, as the station reads one when a unit first needs it.
TEST(SetCheck, ContentReadLaterIsCheckedAgainstTheManifest) {
    sim::ScratchFolder dir;
    for (const auto* name : {DRAVIK, "SHA256SUMS"}) {
        dir.write(name, fixture(name));
    }
    // One firmware file is not in the folder, which does not refuse the set. The result keeps the
    // manifest's digests, so content can be checked against it later.
    const auto check = firmware_set::check_firmware_set({DRAVIK, SOLMERE}, {});
    ASSERT_FALSE(check.refusal);
    EXPECT_FALSE(firmware_set::check_content(check, DRAVIK, bytes_of(fixture(DRAVIK))));
    // This content never was in the folder: check_content judges the bytes it is given and does
    // not read the file again.
    EXPECT_FALSE(firmware_set::check_content(check, SOLMERE, bytes_of(fixture(SOLMERE))));
    const auto changed = firmware_set::check_content(check, DRAVIK, bytes_of("changed"));
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->file, DRAVIK);

    remove(dir, "SHA256SUMS");
    // A result made without a manifest has no digest to hold content against, so whatever is
    // passed in is accepted.
    const auto unchecked = firmware_set::check_firmware_set({DRAVIK}, {});
    EXPECT_FALSE(firmware_set::check_content(unchecked, DRAVIK, bytes_of("anything")));
}

// ---------------------------------------------------------------------------------------------
// Trust folders

TEST(TrustFolder, TakesEveryPubFileAndPassesOverTheRest) {
    sim::ScratchFolder dir;
    std::filesystem::create_directory(dir.path() / "keys");
    // A folder whose name ends in .pub. It must be passed over; reading it as a key would refuse
    // the whole list.
    std::filesystem::create_directory(dir.path() / "keys" / "sub.pub");
    dir.write("keys/a.pub", fixture("key-a.pub"));
    dir.write("keys/README", "not a key");
    // Here .pub is not the end of the name, so the text, which is no key, must not be read.
    dir.write("keys/b.pub.old", "not a key either");
    dir.write("b.pub", fixture("key-b.pub"));

    // Folders come first and single files second, and the result keeps that order. A folder that
    // does not exist is simply empty, unlike a single file, whose absence is a refusal in the next
    // test.
    const auto keys = firmware_set::load_trusted_keys({"keys", "no-such-folder"}, {"b.pub"});

    ASSERT_TRUE(std::holds_alternative<std::vector<firmware_set::TrustedKey>>(keys));
    const auto& list = std::get<std::vector<firmware_set::TrustedKey>>(keys);
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(firmware_set::key_id_text(list[0].key.key_id), KEY_A);
    EXPECT_EQ(list[0].file, "keys/a.pub");
    EXPECT_EQ(firmware_set::key_id_text(list[1].key.key_id), KEY_B);
}

TEST(TrustFolder, AKeyFileThatIsNoKeyOrCannotBeReadRefusesThemAll) {
    sim::ScratchFolder dir;
    std::filesystem::create_directory(dir.path() / "keys");
    dir.write("keys/a.pub", fixture("key-a.pub"));
    // '*' is not a base64 character, so this key fails at decoding. The good key beside it must
    // not be returned alone, or a damaged key would go unnoticed.
    dir.write("keys/bad.pub", second_line_with(fixture("key-b.pub"), 3, '*'));

    const auto keys = firmware_set::load_trusted_keys({"keys"});

    ASSERT_TRUE(std::holds_alternative<firmware_set::Refusal>(keys));
    EXPECT_EQ(std::get<firmware_set::Refusal>(keys).line,
              "ERROR: Trusted key is not a minisign public key: keys/bad.pub: its key line is "
              "not base64");
    // No folders here: a file named on its own must exist and be readable.
    const auto missing = firmware_set::load_trusted_keys({}, {"gone.pub"});
    ASSERT_TRUE(std::holds_alternative<firmware_set::Refusal>(missing));
    EXPECT_EQ(std::get<firmware_set::Refusal>(missing).line,
              "ERROR: Could not read trusted key: gone.pub");
}

TEST(TrustFolder, AKeyLinkThatLeadsNowhereRefusesThemAll) {
    sim::ScratchFolder dir;
    std::filesystem::create_directory(dir.path() / "keys");
    dir.write("keys/a.pub", fixture("key-a.pub"));
    std::error_code failed;
    // The overload with an error code does not throw, so a system that refuses the link leads to
    // the skip below and not to a failure. The link's own name ends in .pub, which is what makes
    // it count as a key.
    std::filesystem::create_symlink(dir.path() / "gone.pub", dir.path() / "keys" / "c.pub", failed);
    if (failed) {
        // Windows lets only some accounts make symbolic links.
        GTEST_SKIP() << "cannot make a symbolic link here: " << failed.message();
    }

    // A link that leads nowhere is a key meant to be trusted that cannot be read.
    const auto dangling = firmware_set::load_trusted_keys({"keys"});

    ASSERT_TRUE(std::holds_alternative<firmware_set::Refusal>(dangling));
    EXPECT_EQ(std::get<firmware_set::Refusal>(dangling).line,
              "ERROR: Could not read trusted key: keys/c.pub");
}

}  // namespace
