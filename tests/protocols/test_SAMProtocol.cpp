// The SAM protocol's pure parts: versions and the greeting, command lines
// and how a connection's buffer turns segments into dispatched commands,
// parameters, session names, styles, signature-type names, reply lines and
// the hiding of keys in log lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocols/sam/SAMDatagramParser.h"
#include "protocols/sam/SAMParser.h"
#include "protocols/sam/SAMProtocol.h"

namespace {

using namespace i2p::client;

// ExtractVersion drops whatever is not a digit and joins the rest, so "3.1" becomes 31 and "v3-3"
// becomes 33. CreateVersion puts a point before the last digit, so 3, read from a bare "3", comes
// back as "0.3".
TEST(SAMVersion, DigitsJoinAndTheTextIsTenTimesTheNumber) {
  struct Case {
    const char* text;
    int version;
  };
  for (auto c : std::vector<Case>{{"3.1", 31}, {"3", 3}, {"3.10", 310}, {"", 0}, {"x.y", 0}, {"3.0\r", 30},
                                  {"v3-3", 33}})
    EXPECT_EQ(ExtractVersion(c.text), c.version) << c.text;
  EXPECT_EQ(CreateVersion(33), "3.3");
  EXPECT_EQ(CreateVersion(3), "0.3");
  EXPECT_EQ(CreateVersion(20), "2.0");
  // digits past what an int holds do not overflow
  EXPECT_GT(ExtractVersion(std::string(40, '9')), 0);
}

// The rows fit one rule: MAX is taken when it is not above 3.3, otherwise MIN if that is in range.
// MIN=3.0 MAX=3.9 thus yields 30, while MAX=3.4 alone has nothing to fall back on. With neither
// parameter the answer is 30.
TEST(SAMGreeting, TheVersionTable) {
  struct Case {
    const char* bytes;
    SAMGreeting::Result result;
    int version;
  };
  // A carriage return is accepted after a parameter but not straight after HELLO VERSION. MAX has
  // no lower bound in these rows, since 3 and 2.0 pass, whereas MIN=2.0 alone is refused.
  const std::vector<Case> cases = {
      {"HELLO VERSION\n", SAMGreeting::eOk, 30},
      {"HELLO VERSION MIN=3.0 MAX=3.3\n", SAMGreeting::eOk, 33},
      {"HELLO VERSION MIN=3.1\n", SAMGreeting::eOk, 31},
      {"HELLO VERSION MAX=3\n", SAMGreeting::eOk, 3},
      {"HELLO VERSION MAX=2.0\n", SAMGreeting::eOk, 20},
      {"HELLO VERSION MIN=3.0 MAX=3.9\n", SAMGreeting::eOk, 30},
      {"HELLO VERSION MIN=3.0 MAX=3.3\r\n", SAMGreeting::eOk, 33},
      {"HELLO VERSION MAX=3.4\n", SAMGreeting::eNoVersion, 0},
      {"HELLO VERSION MIN=2.0\n", SAMGreeting::eNoVersion, 0},
      {"HELLO VERSION\r\n", SAMGreeting::eMismatch, 0},
      {"hello version\n", SAMGreeting::eMismatch, 0},
      {"HELLO\n", SAMGreeting::eMismatch, 0},
      {"", SAMGreeting::eMismatch, 0},
      // bytes after the line feed are not part of the greeting
      {"HELLO VERSION\nMAX=2.0\n", SAMGreeting::eOk, 30},
  };
  for (const auto& c : cases) {
    auto g = ParseGreeting(c.bytes);
    EXPECT_EQ(g.result, c.result) << c.bytes;
    if (c.result == SAMGreeting::eOk) EXPECT_EQ(g.version, c.version) << c.bytes;
  }
  // nor after a zero byte
  auto zero = ParseGreeting(std::string_view("HELLO VERSION\0 MAX=2.0\n", 23));
  // The view was given its length, 23, because a plain literal would end at the zero byte. Had
  // MAX=2.0 been read, the version would be 20.
  EXPECT_EQ(zero.version, 30);
  auto g = ParseGreeting("HELLO VERSION MIN=3.5 MAX=3.4\n");
  EXPECT_EQ(g.min, 35);
  EXPECT_EQ(g.max, 34);
}

// ReadCommandLine strips the line end and splits off the command, one word for PING and two for
// the others here. The member next is the offset just past the line feed, where following bytes
// begin: "PING hi" and its line feed are 8 bytes, so next is 8.
TEST(SAMCommandLine, WordsParametersAndTerminators) {
  struct Case {
    std::string bytes;
    SAMLine::Kind kind;
    std::string command, params;
    size_t next;
  };
  // PING needs the space after it: with the space and no text it is a ping with empty parameters,
  // without it the line is malformed. DEST GENERATE stands without one. Lower case passes here, as
  // unknown commands are told apart later, at dispatch.
  const std::vector<Case> cases = {
      {"PING hi\n", SAMLine::eCommand, "PING", "hi", 8},
      {"PING a b c\r\n", SAMLine::eCommand, "PING", "a b c", 12},
      {"PING \n", SAMLine::eCommand, "PING", "", 6},
      {"PING\n", SAMLine::eMalformed, "", "", 5},
      {"SESSION CREATE STYLE=STREAM ID=a\n", SAMLine::eCommand, "SESSION CREATE", "STYLE=STREAM ID=a", 33},
      {"DEST GENERATE\n", SAMLine::eCommand, "DEST GENERATE", "", 14},
      {"DEST GENERATE\r\nmore", SAMLine::eCommand, "DEST GENERATE", "", 15},
      {"dest generate x\n", SAMLine::eCommand, "dest generate", "x", 16},
      {"SESSION CREATE", SAMLine::eIncomplete, "", "", 0},
      {"", SAMLine::eIncomplete, "", "", 0},
      {"\n", SAMLine::eMalformed, "", "", 1},
  };
  for (const auto& c : cases) {
    auto l = ReadCommandLine(c.bytes);
    EXPECT_EQ(l.kind, c.kind) << c.bytes;
    if (c.kind != SAMLine::eCommand) continue;
    EXPECT_EQ(l.command, c.command) << c.bytes;
    EXPECT_EQ(l.params, c.params) << c.bytes;
    EXPECT_EQ(l.next, c.next) << c.bytes;
  }
}

// Writes down what the reader dispatched.
class RecordingHandler : public SAMCommandHandler {
 public:
  // The text is copied into the entry because the views may point into the command buffer, which
  // later segments overwrite.
  void ProcessPing(std::string_view text) override { calls.push_back("PING:" + std::string(text)); }
  void ProcessSessionCreate(std::string_view p) override { calls.push_back("CREATE:" + std::string(p)); }
  void ProcessSessionAdd(std::string_view p) override { calls.push_back("ADD:" + std::string(p)); }
  void ProcessSessionRemove(std::string_view p) override { calls.push_back("REMOVE:" + std::string(p)); }
  void ProcessDestGenerate(std::string_view p) override { calls.push_back("DEST:" + std::string(p)); }
  void ProcessNamingLookup(std::string_view p) override { calls.push_back("NAMING:" + std::string(p)); }
  void ProcessStreamConnect(std::string_view p, std::string_view following) override {
    calls.push_back("CONNECT:" + std::string(p) + "|" + std::string(following));
  }
  void ProcessStreamAccept(std::string_view p) override { calls.push_back("ACCEPT:" + std::string(p)); }
  void ProcessStreamForward(std::string_view p) override { calls.push_back("FORWARD:" + std::string(p)); }
  // The result is the number of payload bytes used; nullopt asks for the call to be repeated once
  // more bytes are there. The parameters must contain SIZE= with a number.
  std::optional<size_t> ProcessDatagramSend(std::string_view p, std::string_view payload) override {
    auto size = std::stoul(std::string(p.substr(p.find("SIZE=") + 5)));
    // Returning before the push keeps a retried datagram down to one SEND entry.
    if (payload.size() < size) return std::nullopt;
    calls.push_back("SEND:" + std::string(payload.substr(0, size)));
    return size;
  }
  void UnexpectedMessage(std::string_view command) override { calls.push_back("UNEXPECTED:" + std::string(command)); }
  std::vector<std::string> calls;
};

// Hands segments to the buffer as reads would: the kinds of the steps.
std::vector<SAMReadStep::Kind> Feed(SAMCommandBuffer& buffer, RecordingHandler& h,
                                    const std::vector<std::string>& segments) {
  std::vector<SAMReadStep::Kind> kinds;
  for (const auto& s : segments) {
    // Space() is asked anew for each segment, because bytes of an unfinished command still occupy
    // the buffer.
    EXPECT_LE(s.size(), buffer.Space());
    std::copy(s.begin(), s.end(), buffer.Tail());
    kinds.push_back(ReadCommands(buffer, s.size(), h).kind);
  }
  return kinds;
}

TEST(SAMCommandReader, ALineInThreeSegmentsIsAssembled) {
  SAMCommandBuffer buffer;
  RecordingHandler h;
  auto kinds = Feed(buffer, h, {"NAMING LOO", "KUP NAME=", "ME\n"});
  EXPECT_EQ(kinds, (std::vector<SAMReadStep::Kind>{SAMReadStep::eReadMore, SAMReadStep::eReadMore,
                                                    SAMReadStep::eDispatched}));
  EXPECT_EQ(h.calls, std::vector<std::string>{"NAMING:NAME=ME"});
  EXPECT_EQ(buffer.Size(), 0u);
}

TEST(SAMCommandReader, OfTwoCommandsInOneSegmentOnlyTheFirstRuns) {
  SAMCommandBuffer buffer;
  RecordingHandler h;
  // Dispatching PING a discards the rest of its segment, so a client that sends two such commands
  // at once loses the second. The next read starts afresh with PING c.
  Feed(buffer, h, {"PING a\nPING b\n", "PING c\n"});
  EXPECT_EQ(h.calls, (std::vector<std::string>{"PING:a", "PING:c"}));
}

TEST(SAMCommandReader, StreamConnectGetsWhatFollowsItsLine) {
  SAMCommandBuffer buffer;
  RecordingHandler h;
  Feed(buffer, h, {"STREAM CONNECT ID=a DESTINATION=b\r\nGET / HTTP/1.0\r\n"});
  EXPECT_EQ(h.calls, std::vector<std::string>{"CONNECT:ID=a DESTINATION=b|GET / HTTP/1.0\r\n"});
}

TEST(SAMCommandReader, DatagramSendsKeepTheirBytesUntilThePayloadIsWholeAndReadOn) {
  SAMCommandBuffer buffer;
  RecordingHandler h;
  // The first segment holds 2 of 5 payload bytes, so the command line and "12" stay buffered. The
  // second brings "345" and right behind it a complete RAW SEND, which runs in the same pass.
  auto kinds = Feed(buffer, h, {"DATAGRAM SEND SIZE=5\n12", "345RAW SEND SIZE=2\r\nab", "PING x\n"});
  EXPECT_EQ(h.calls, (std::vector<std::string>{"SEND:12345", "SEND:ab", "PING:x"}));
  // The first segment counts as eDispatched although its datagram was still incomplete: the kind
  // says the handler was reached, not that a payload was used up.
  EXPECT_EQ(kinds, (std::vector<SAMReadStep::Kind>{SAMReadStep::eDispatched, SAMReadStep::eDispatched,
                                                    SAMReadStep::eDispatched}));
  // two in one segment both go at once, and what follows waits its turn
  SAMCommandBuffer both;
  RecordingHandler g;
  // Reading goes on after a finished datagram and stops after the first other command, here PING
  // y, so PING z is not among the calls.
  kinds = Feed(both, g, {"DATAGRAM SEND SIZE=1\naDATAGRAM SEND SIZE=1\nbPING y\nPING z\n"});
  EXPECT_EQ(g.calls, (std::vector<std::string>{"SEND:a", "SEND:b", "PING:y"}));
}

TEST(SAMCommandReader, AFullBufferWithoutALineFeedEnds) {
  SAMCommandBuffer buffer;
  RecordingHandler h;
  // Two halves of 4096 bytes use up the buffer. With no line feed found and no room for more,
  // waiting could not help, hence eFull rather than eReadMore.
  auto kinds = Feed(buffer, h, {std::string(4096, 'A'), std::string(4096, 'B')});
  EXPECT_EQ(kinds.back(), SAMReadStep::eFull);
  EXPECT_TRUE(h.calls.empty());
  // a payload that can never fit is the same
  SAMCommandBuffer datagram;
  // The command line is 24 bytes long with its line feed, so line and payload fill the buffer to
  // the last byte, still short of the 9000 announced.
  kinds = Feed(datagram, h, {"DATAGRAM SEND SIZE=9000\n" + std::string(SAM_SOCKET_BUFFER_SIZE - 24, 'x')});
  EXPECT_EQ(kinds.back(), SAMReadStep::eFull);
}

TEST(SAMCommandReader, MalformedAndUnknownLines) {
  SAMCommandBuffer buffer;
  RecordingHandler h;
  EXPECT_EQ(Feed(buffer, h, {"PING\n"}).back(), SAMReadStep::eMalformed);
  SAMCommandBuffer other;
  // Lower-case ping is not PING, so the line is read as a two-word command and UnexpectedMessage
  // gets both words.
  Feed(other, h, {"ping hi\n"});
  EXPECT_EQ(h.calls, std::vector<std::string>{"UNEXPECTED:ping hi"});
}

TEST(SAMParams, SpacesCutKeysAndTheFirstValueStays) {
  // A pair is cut at its first equals sign, so X keeps "y=z". A word without one is dropped, and
  // the second ID does not replace the first.
  auto p = ExtractParams("ID=a  STYLE=STREAM ID=b noequals KEY= X=y=z");
  EXPECT_EQ(p["ID"], "a");
  EXPECT_EQ(p["STYLE"], "STREAM");
  // Contains tells an empty value from a missing key; the index operator gives "" for both.
  EXPECT_TRUE(p.Contains("KEY"));
  EXPECT_EQ(p["KEY"], "");
  EXPECT_EQ(p["X"], "y=z");
  EXPECT_FALSE(p.Contains("noequals"));
  EXPECT_EQ(p["MISSING"], "");
}

TEST(SAMParams, SixteenBitNumbers) {
  EXPECT_EQ(ReadU16("1234"), 1234);
  EXPECT_EQ(ReadU16("80x"), 80);
  EXPECT_EQ(ReadU16("65535"), 65535);
  // One past the 16-bit range is refused rather than wrapped to 0.
  EXPECT_FALSE(ReadU16("65536"));
  EXPECT_FALSE(ReadU16("x1"));
  EXPECT_FALSE(ReadU16(""));
  EXPECT_FALSE(ReadU16("99999999999999999999"));
}

TEST(SAMSessionNames, FiveCharactersAreRefused) {
  for (const char* bad : {"a<b", "a>b", "\"", "it's", "a/b"}) EXPECT_FALSE(IsAcceptableSessionName(bad)) << bad;
  for (const char* good : {"", "alpha", "Alpha beta", "a.b-c_d"}) EXPECT_TRUE(IsAcceptableSessionName(good)) << good;
}

TEST(SAMStyles, TypesAndDatagramVersions) {
  struct Case {
    const char* style;
    SAMSessionType type;
    int version;
  };
  // The digit after DATAGRAM selects the version and text behind it is ignored, so DATAGRAM3x is
  // version 3. DATAGRAM4 is unknown rather than lowered to 3.
  for (auto c : std::vector<Case>{{"STREAM", eSAMSessionTypeStream, 1},
                                  {"DATAGRAM", eSAMSessionTypeDatagram, 1},
                                  {"DATAGRAM2", eSAMSessionTypeDatagram, 2},
                                  {"DATAGRAM3", eSAMSessionTypeDatagram, 3},
                                  {"DATAGRAM3x", eSAMSessionTypeDatagram, 3},
                                  {"DATAGRAM4", eSAMSessionTypeUnknown, 1},
                                  {"RAW", eSAMSessionTypeRaw, 1},
                                  {"MASTER", eSAMSessionTypeMaster, 1},
                                  {"FOO", eSAMSessionTypeUnknown, 1},
                                  {"stream", eSAMSessionTypeUnknown, 1},
                                  {"", eSAMSessionTypeUnknown, 1}}) {
    auto s = ParseStyle(c.style);
    EXPECT_EQ(s.type, c.type) << c.style;
    if (s.type == eSAMSessionTypeDatagram) EXPECT_EQ(s.datagramVersion, c.version) << c.style;
  }
}

TEST(SAMSignatureTypes, NumbersAndExactNames) {
  struct Case {
    const char* text;
    bool ok;
    uint16_t type;
  };
  // A leading number is taken as the type and needs no name in this table, as 4 shows. "7x" reads
  // as 7, while 70000 exceeds 16 bits. Names must match in case.
  for (auto c : std::vector<Case>{{"7", true, 7},
                                  {"EdDSA_SHA512_Ed25519", true, 7},
                                  {"7x", true, 7},
                                  {"DSA_SHA1", true, 0},
                                  {"ECDSA_SHA256_P256", true, 1},
                                  {"ECDSA_SHA384_P384", true, 2},
                                  {"ECDSA_SHA512_P521", true, 3},
                                  {"GOST_GOSTR3411256_GOSTR3410CRYPTOPROA", true, 9},
                                  {"GOST_GOSTR3411512_GOSTR3410TC26A512", true, 10},
                                  {"RedDSA_SHA512_Ed25519", true, 11},
                                  {"4", true, 4},
                                  {"eddsa_sha512_ed25519", false, 0},
                                  {"70000", false, 0},
                                  {"RSA_SHA256_2048", false, 0},
                                  {"", false, 0}}) {
    // 12345 is none of the expected types, so the second check shows that a refusal leaves the
    // caller's variable untouched.
    uint16_t type = 12345;
    EXPECT_EQ(ResolveSignatureType(c.text, type), c.ok) << c.text;
    EXPECT_EQ(type, c.ok ? c.type : 12345) << c.text;
  }
}

TEST(SAMReplies, MarkersTakeTheArgumentsInOrder) {
  EXPECT_EQ(FormatReply(SAM_HANDSHAKE_REPLY, {"3.3"}), "HELLO REPLY RESULT=OK VERSION=3.3\n");
  EXPECT_EQ(FormatReply(SAM_SESSION_STATUS_I2P_ERROR, {"Unknown STYLE"}),
            "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"Unknown STYLE\"\n");
  EXPECT_EQ(FormatReply(SAM_DEST_REPLY, {"p", "q"}), "DEST REPLY PUB=p PRIV=q\n");
  // The markers %lu, %u and %s alike take the next argument as text. The third one here finds none
  // left and vanishes.
  EXPECT_EQ(FormatReply("SIZE=%lu FROM=%u%s", {"5", "7"}), "SIZE=5 FROM=7");
  // an argument is never read as a format
  EXPECT_EQ(FormatReply(SAM_PONG, {"%s%u"}), "PONG %s%u\n");
  EXPECT_EQ(FormatReply("100%", {}), "100%");
}

TEST(SAMReplies, KeysInLogLinesAreHidden) {
  // The hidden value runs up to the next white space, so the padding signs go with it and the line
  // feed stays.
  EXPECT_EQ(HideKeys("SESSION STATUS RESULT=OK DESTINATION=abc~def==\n"),
            "SESSION STATUS RESULT=OK DESTINATION=***\n");
  EXPECT_EQ(HideKeys("DEST REPLY PUB=pub PRIV=secret\n"), "DEST REPLY PUB=pub PRIV=***\n");
  EXPECT_EQ(HideKeys("STYLE=STREAM DESTINATION=secret ID=a"), "STYLE=STREAM DESTINATION=*** ID=a");
  // The key has to be a whole word: the X in front keeps this one readable.
  EXPECT_EQ(HideKeys("XDESTINATION=public ID=a"), "XDESTINATION=public ID=a");
  EXPECT_EQ(HideKeys("DESTINATION="), "DESTINATION=***");
}

}  // namespace

namespace {

using i2p::client::ParseDatagramSend;
using i2p::client::ParseUDPDatagram;
using i2p::client::SAMUDPDatagram;

TEST(SAMUDPDatagramHeader, SessionDestinationPortsAndPayload) {
  struct Case {
    std::string bytes;
    SAMUDPDatagram::Result result;
    std::string id, destination, payload;
    uint16_t from, to;
  };
  // The header ends at the first line feed and the payload is the raw rest, so "x" and "y" keep
  // the line feed between them. Ports come in either order, and one that is not a number or
  // exceeds 16 bits reads as 0 without spoiling the datagram. A header without its line feed, or
  // with a zero byte in it, is eInvalid.
  const std::vector<Case> cases = {
      {"3.0 alice AAAA\nhello", SAMUDPDatagram::eOk, "alice", "AAAA", "hello", 0, 0},
      {"3.0 alice AAAA FROM_PORT=10 TO_PORT=20\nx\ny", SAMUDPDatagram::eOk, "alice", "AAAA", "x\ny", 10, 20},
      {"3.3 a b.i2p TO_PORT=7 FROM_PORT=abc\n", SAMUDPDatagram::eOk, "a", "b.i2p", "", 0, 7},
      {"3.0 a b FROM_PORT=70000\np", SAMUDPDatagram::eOk, "a", "b", "p", 0, 0},
      {"3.0 alice\nhello", SAMUDPDatagram::eMissingDestination, "", "", "hello", 0, 0},
      {"3.0\nhello", SAMUDPDatagram::eMissingSessionID, "", "", "hello", 0, 0},
      {"3.0 alice AAAA", SAMUDPDatagram::eInvalid, "", "", "", 0, 0},
      {std::string("3.0 alice\0AAAA\nhello", 20), SAMUDPDatagram::eInvalid, "", "", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto d = ParseUDPDatagram(c.bytes);
    EXPECT_EQ(d.result, c.result);
    // A missing destination blanks the session ID too: "3.0 alice" yields no ID, though its
    // payload is still returned.
    EXPECT_EQ(d.sessionID, c.id);
    EXPECT_EQ(d.destination, c.destination);
    EXPECT_EQ(d.payload, c.payload);
    EXPECT_EQ(d.fromPort, c.from);
    EXPECT_EQ(d.toPort, c.to);
  }
}

TEST(SAMDatagramSendLine, SizeDestinationAndWhetherThePayloadIsWhole) {
  auto s = ParseDatagramSend("DESTINATION=abc SIZE=5 FROM_PORT=3", "hell");
  EXPECT_EQ(s.destination, "abc");
  EXPECT_EQ(s.size, 5u);
  EXPECT_FALSE(s.complete);
  EXPECT_TRUE(ParseDatagramSend("SIZE=5", "hello and more").complete);
  // a missing or bad SIZE is 0, which is always whole
  EXPECT_EQ(ParseDatagramSend("DESTINATION=abc", "").size, 0u);
  EXPECT_EQ(ParseDatagramSend("SIZE=x5", "").size, 0u);
  // SIZE is not bound to 16 bits as the ports are, so 70000 is kept.
  EXPECT_EQ(ParseDatagramSend("SIZE=70000", "").size, 70000u);
  EXPECT_EQ(i2p::client::DatagramReceivedLine("src", 5, 10, 20),
            "DATAGRAM RECEIVED DESTINATION=src SIZE=5 FROM_PORT=10 TO_PORT=20\n");
  EXPECT_EQ(i2p::client::RawReceivedLine(5), "RAW RECEIVED SIZE=5\n");
}

}  // namespace
