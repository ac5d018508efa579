/*
 * Drives a simulated SIM card at the level of raw bytes and checks what it answers. A test builds
 * a card profile, powers and resets the card, then talks to it over a line that feeds bytes in
 * chosen chunk sizes and gathers the answers in one growing buffer. A small T=0 terminal reads
 * that buffer byte by byte, and the SELECT and authentication helpers chain a GET RESPONSE onto
 * it. Selected directory, pending response and PIN attempts live in the card, so the order of
 * commands within a test matters. Tests about timing or several commands in one write skip the
 * terminal and look at the raw output.
 */
#include "tools/board/vsim.h"

#include <gtest/gtest.h>

#include "tools/board/cardfile.h"

namespace vsim {
namespace {

// A malformed literal marks the test failed but does not stop it: the caller goes on with empty
// bytes.
Bytes hex(std::string_view s) {
  auto b = tools::from_hex(s);
  EXPECT_TRUE(b) << s;
  return b.value_or(Bytes{});
}

// Joins the emissions in order and drops their borders and delays, so a test that cares about
// either must look at the emissions themselves.
Bytes flatten(const std::vector<Emission> &em) {
  Bytes out;
  for (const Emission &e : em) out.insert(out.end(), e.bytes.begin(), e.bytes.end());
  return out;
}

// The line between a terminal and the card: bytes go to the card in chunks
// of `split` bytes (0: all in one write), and whatever the card answers
// lands in rx.
struct Line {
  Card &card;
  size_t split;
  Bytes rx;
  // Index of the first unread byte in rx. rx is not trimmed, so bytes left over from one exchange
  // would be taken as the start of the next answer.
  size_t pos = 0;

  void send(const Bytes &b) {
    // With split 2 a 5-byte header goes out as 2, 2 and 1 bytes. An empty b with split 0 gives a
    // step of 0, which is harmless because the loop body does not run.
    size_t step = split ? split : b.size();
    for (size_t i = 0; i < b.size(); i += step) {
      size_t n = std::min(step, b.size() - i);
      Bytes out = flatten(card.feed(std::span(b.data() + i, n)));
      rx.insert(rx.end(), out.begin(), out.end());
    }
  }
  // The next card byte, or -1 when the card has said nothing more.
  int next() { return pos < rx.size() ? rx[pos++] : -1; }
};

// An sw of 0 means the card fell silent before any status word; data may then hold a partial
// answer.
struct Answer {
  Bytes data;
  uint16_t sw = 0;
};

// A T=0 terminal: sends the header, then follows the card's procedure bytes
// (NULL waits, INS moves the data, SW1 ends the exchange). With `merged`
// the header and its data go in one write, without waiting for the INS.
Answer transmit(Line &line, const Bytes &header, const Bytes &data = {}, bool merged = false) {
  Answer a;
  Bytes first = header;
  if (merged) first.insert(first.end(), data.begin(), data.end());
  line.send(first);
  // The header must have five bytes: the INS is read here, and the length byte header[4] below
  // when the card is to send data.
  const uint8_t ins = header[1];
  bool data_sent = merged;
  for (;;) {
    int pb = line.next();
    if (pb < 0) return a;  // silent card
    if (pb == 0x60) continue;
    if (pb == ins) {
      // The direction follows from the caller's data, not from the instruction. With data, the INS
      // is the go-ahead to send it; without, the card's answer follows the INS. A command whose
      // data is left out therefore only works if the card refuses it on the header alone.
      if (!data.empty()) {
        if (!data_sent) line.send(data);
        data_sent = true;
      } else {
        // In T=0 a length byte of 0 asks the card for 256 bytes.
        size_t n = header[4] ? header[4] : 256;
        for (size_t i = 0; i < n; ++i) {
          int b = line.next();
          if (b < 0) return a;
          a.data.push_back(uint8_t(b));
        }
      }
      continue;
    }
    int sw2 = line.next();
    // 9F then 16 gives 0x9F16. If the card stops after SW1, the low byte is 0, as in 0x9F00.
    a.sw = uint16_t(pb << 8 | (sw2 < 0 ? 0 : sw2));
    return a;
  }
}

// SELECT then GET RESPONSE; the select status word and the response.
Answer select(Line &line, uint16_t fid, bool merged = false) {
  Answer s =
      transmit(line, {0xA0, 0xA4, 0x00, 0x00, 0x02}, {uint8_t(fid >> 8), uint8_t(fid)}, merged);
  // 9F xx announces xx waiting bytes: 0x9F16 makes the next header ask for 0x16, that is 22. Any
  // other status, such as 0x9404, is returned with no response data.
  if ((s.sw >> 8) != 0x9F) return s;
  Answer r = transmit(line, {0xA0, 0xC0, 0x00, 0x00, uint8_t(s.sw & 0xFF)});
  // This hides the status of GET RESPONSE, so a failure there shows only in the size of data.
  r.sw = s.sw;
  return r;
}

// Needs DF_GSM as the current directory. 9F0C announces 12 bytes, 4 of SRES and 8 of Kc. Unlike
// select(), success returns the status of the GET RESPONSE, 0x9000.
Answer run_gsm(Line &line, const Bytes &rand, bool merged = false) {
  Answer s = transmit(line, {0xA0, 0x88, 0x00, 0x00, 0x10}, rand, merged);
  if (s.sw != 0x9F0C) return s;
  return transmit(line, {0xA0, 0xC0, 0x00, 0x00, 0x0C});
}

// Takes OPc, not OP. The copies are not bounds-checked, so neither string may hold more bytes than
// its array in the profile.
CardProfile milenage_card(std::string_view k, std::string_view opc) {
  CardProfile p = default_card(2);
  Bytes kb = hex(k), ob = hex(opc);
  std::copy(kb.begin(), kb.end(), p.ki.begin());
  std::copy(ob.begin(), ob.end(), p.opc.begin());
  p.algorithm = Algorithm::Milenage;
  return p;
}

CardProfile comp128_card(std::string_view ki) {
  CardProfile p = default_card(1);
  Bytes kb = hex(ki);
  std::copy(kb.begin(), kb.end(), p.ki.begin());
  p.algorithm = Algorithm::Comp128v1;
  return p;
}

// The answer-to-reset is dropped here, so a Line made afterwards starts with an empty rx.
Card active(CardProfile p) {
  Card c(std::move(p));
  c.power_on();
  c.reset();
  return c;
}

TEST(VsimContacts, AnswersToResetOnlyWhenPoweredAndForgetsOnPowerOff) {
  Card c(default_card(1));
  EXPECT_TRUE(c.reset().empty()) << "unpowered card answered";
  c.power_on();
  // This is a complete STATUS command, so the silence comes from the missing reset and not from a
  // header still being awaited.
  EXPECT_TRUE(flatten(c.feed(hex("a0f2000016"))).empty()) << "card in reset answered";
  EXPECT_EQ(c.reset(), hex("3b1694710101050200"));

  Line line{c, 0, {}};
  EXPECT_EQ(select(line, FID_DF_GSM).sw, 0x9F16);
  EXPECT_EQ(c.current_df(), FID_DF_GSM);
  // Half a command, then power off: the card comes back clean, at the MF.
  c.feed(hex("a0a4"));
  c.power_off();
  EXPECT_TRUE(flatten(c.feed(hex("0000023f00"))).empty());
  c.power_on();
  c.reset();
  EXPECT_EQ(c.current_df(), FID_MF);
  Line again{c, 0, {}};
  // Also shows that the half command is gone: a leftover a0a4 would have been joined to the start
  // of this SELECT.
  EXPECT_EQ(select(again, FID_EF_ICCID).sw, 0x9F0F);
}

TEST(VsimContacts, CardFileAtrReplacesTheBuiltIn) {
  CardProfile p = default_card(3);
  p.atr = hex("3b021450");
  Card c(p);
  c.power_on();
  EXPECT_EQ(c.reset(), hex("3b021450"));
}

// The check byte makes the XOR of the whole request zero: ff ^ 10 ^ 11 = fe. ff10957a and ff0100fe
// have a correct one, so only the rate or the protocol can be why they are refused.
TEST(VsimPps, EchoesWhatItAcceptsAndStaysSilentOtherwise) {
  struct Case {
    const char *request;
    bool echoed;
  } cases[] = {
      {"ff00ff", true},     // default
      {"ff1011fe", true},   // F 372, D 1
      {"ff10947b", true},   // the rate TA1 offers
      {"ff10957a", false},  // a rate the card does not offer
      {"ff1011ff", false},  // bad check byte
      {"ff0100fe", false},  // T=1
  };
  for (const Case &k : cases) {
    for (size_t split : {size_t(0), size_t(1)}) {
      // A fresh card for each run, since PPS is only taken as the first exchange after a reset.
      Card c = active(default_card(1));
      Line line{c, split, {}};
      line.send(hex(k.request));
      EXPECT_EQ(line.rx, k.echoed ? hex(k.request) : Bytes{}) << k.request << " split " << split;
    }
  }
}

TEST(VsimPps, OnlyAsTheFirstExchangeAndFollowedByACommandInTheSameWrite) {
  Card c = active(default_card(1));
  Line line{c, 0, {}};
  // PPS and STATUS in one write: the echo, then the INS, data and 9000.
  line.send(hex("ff00ffa0f2000016"));
  // Echo 3, INS 1, data 22, status 2. It has to be an ASSERT, because the iterator arithmetic
  // below relies on the length.
  ASSERT_GE(line.rx.size(), 3u + 1 + 22 + 2);
  EXPECT_EQ(Bytes(line.rx.begin(), line.rx.begin() + 4), hex("ff00fff2"));
  EXPECT_EQ(Bytes(line.rx.end() - 2, line.rx.end()), hex("9000"));
  // After a command FF is a class byte like any other.
  Line later{c, 0, {}};
  // The same ff1011fe is a valid PPS right after reset; the extra 00 fills it up to a five-byte
  // header.
  EXPECT_EQ(transmit(later, hex("ff1011fe00")).sw, 0x6E00);
}

// A whole GSM session, with the terminal's bytes cut four ways.
class VsimSession : public ::testing::TestWithParam<size_t> {};

TEST_P(VsimSession, SelectsReadsAndAuthenticates) {
  const size_t split = GetParam();
  // Only split 0 sends header and data together; with the other sizes the terminal waits for the
  // INS before it sends the data.
  const bool merged = split == 0;
  CardProfile p =
      milenage_card("465b5ce8b199b49faa5f0a2ee238a6bc", "cd005741df0854f6ea931dbb01671794");
  p.iccid = "8988001010000000019";
  p.imsi = "001010000000002";
  Card c = active(p);
  Line line{c, split, {}};

  Answer mf = select(line, FID_MF, merged);
  EXPECT_EQ(mf.sw, 0x9F16);
  ASSERT_EQ(mf.data.size(), 22u);
  EXPECT_EQ(mf.data[4], 0x3F);
  EXPECT_EQ(mf.data[6], 0x01);  // MF
  EXPECT_EQ(mf.data[14], 2);    // DF_TELECOM, DF_GSM

  Answer iccid_fcp = select(line, FID_EF_ICCID, merged);
  ASSERT_EQ(iccid_fcp.data.size(), 15u);
  EXPECT_EQ(iccid_fcp.data[3], 10);  // size
  Answer iccid = transmit(line, hex("a0b000000a"));
  EXPECT_EQ(iccid.sw, 0x9000);
  // Digits are stored with the two halves of each byte swapped: 89 becomes 98. The 19th digit has
  // no partner and is filled with F, so 9 becomes f9.
  EXPECT_EQ(iccid.data, hex("988800010100000010f9"));

  EXPECT_EQ(select(line, FID_DF_GSM, merged).sw, 0x9F16);
  EXPECT_EQ(select(line, FID_EF_IMSI, merged).sw, 0x9F0F);
  Answer imsi = transmit(line, hex("a0b0000009"));
  EXPECT_EQ(imsi.sw, 0x9000);
  // 08 counts the bytes that follow. 09 holds the first digit, 0, above the odd-length mark 9; the
  // other 14 digits follow swapped, 01 as 10 and the last 02 as 20.
  EXPECT_EQ(imsi.data, hex("080910100000000020"));

  Answer auth = run_gsm(line, hex("23553cbe9637a89d218ae64dae47bf35"), merged);
  EXPECT_EQ(auth.sw, 0x9000);
  EXPECT_EQ(auth.data, hex("46f8416a"
                           "eae4be823af9a08b"));

  Answer status = transmit(line, hex("a0f2000016"));
  EXPECT_EQ(status.sw, 0x9000);
  ASSERT_EQ(status.data.size(), 22u);
  // STATUS describes the current directory, 7F20, although an EF was selected after it.
  EXPECT_EQ(status.data[4], 0x7F);
  EXPECT_EQ(status.data[5], 0x20);

  // The rest of the files answer to SELECT with their sizes.
  struct {
    uint16_t fid;
    uint8_t size;
  } efs[] = {{FID_EF_AD, 4},    {FID_EF_PHASE, 1}, {FID_EF_SST, 6},
             {FID_EF_LOCI, 11}, {FID_EF_KC, 9},    {FID_EF_SPN, 17}};
  for (auto ef : efs) {
    Answer a = select(line, ef.fid, merged);
    ASSERT_EQ(a.data.size(), 15u) << std::hex << ef.fid;
    EXPECT_EQ(a.data[3], ef.size) << std::hex << ef.fid;
  }

  EXPECT_EQ(select(line, FID_DF_TELECOM, merged).sw, 0x9F16);
  Answer fcp = select(line, FID_EF_MSISDN, merged);
  ASSERT_EQ(fcp.data.size(), 15u);
  EXPECT_EQ(fcp.data[13], 0x01);  // linear fixed
  EXPECT_EQ(fcp.data[14], 28);
  // Record 1 in absolute mode, 0x1c = 28 bytes, the record length given in the SELECT response.
  Answer rec = transmit(line, hex("a0b201041c"));
  EXPECT_EQ(rec.sw, 0x9000);
  ASSERT_EQ(rec.data.size(), 28u);
  // The last 14 bytes of the record have a fixed layout, so the name fills bytes 0 to 13, byte 14
  // is the number's length and byte 15 its type.
  EXPECT_EQ(rec.data[15], 0x81);
  EXPECT_EQ(line.pos, line.rx.size()) << "the card sent bytes nobody asked for";
}

INSTANTIATE_TEST_SUITE_P(Splits, VsimSession, ::testing::Values(0, 1, 2, 5), [](const auto &p) {
  return p.param ? "split" + std::to_string(p.param) : std::string("merged");
});

TEST(VsimStream, SeveralCommandsInOneWrite) {
  Card c = active(default_card(1));
  Line line{c, 0, {}};
  // SELECT 7F20 with its data, GET RESPONSE, SELECT 6FAE and READ BINARY,
  // all at once.
  line.send(
      hex("a0a40000027f20"
          "a0c0000016"
          "a0a40000026fae"
          "a0b0000001"));
  // SELECT gives a4 9f 16, GET RESPONSE c0, 22 bytes and 9000, the second SELECT a4 9f 0f, and
  // READ BINARY b0, one byte and 9000: 35 in all. The second response is left unfetched and does
  // not hold up the read.
  ASSERT_EQ(line.rx.size(), 3u + 1 + 22 + 2 + 3 + 4);
  EXPECT_EQ(Bytes(line.rx.begin(), line.rx.begin() + 4), hex("a49f16c0"));
  EXPECT_EQ(Bytes(line.rx.end() - 9, line.rx.end()), hex("9000"
                                                         "a49f0f"
                                                         "b0039000"));
}

TEST(VsimAlgorithm, RunGsmSendsNullAloneThenTheResponse) {
  Card c = active(default_card(1));
  Line line{c, 0, {}};
  select(line, FID_DF_GSM);
  std::vector<Emission> em =
      c.feed(hex("a088000010"
                 "00112233445566778899aabbccddeeff"));
  // 88 acknowledges the instruction and 60 is the NULL that keeps the terminal waiting. They must
  // leave before the delayed status, not together with it.
  ASSERT_EQ(em.size(), 2u);
  EXPECT_EQ(em[0].bytes, hex("8860"));
  EXPECT_EQ(em[1].bytes, hex("9f0c"));
  EXPECT_GT(em[1].delay_ms, 0u);
}

TEST(VsimAlgorithm, PublishedVectorsThroughRunGsmAlgorithm) {
  // 3GPP TS 35.208 test sets 1 and 2 with the GSM conversion, and COMP128v1.
  struct Case {
    CardProfile card;
    const char *rand, *sres_kc;
  } cases[] = {
      {milenage_card("465b5ce8b199b49faa5f0a2ee238a6bc", "cd005741df0854f6ea931dbb01671794"),
       "23553cbe9637a89d218ae64dae47bf35",
       "46f8416a"
       "eae4be823af9a08b"},
      {milenage_card("fec86ba6eb707ed08905757b1bb44b8f", "108e29207fba065c3f5ad8253f003aab"),
       "9f7c8d021accf4db213ccff0c7f71a6a",
       "8c308a5e"
       "aa01739b8caa976d"},
      {comp128_card("EB215756028D60E3275E613320AEC880"), "39fa2f4e3d523d8619a73b4f65c3e14d",
       "429d5b27"
       "241a5b16aeb8e400"},
      {comp128_card("465b5ce8b199b49faa5f0a2ee238a6bc"), "23553cbe9637a89d218ae64dae47bf35",
       "27c443ca"
       "e8d311d150017400"},
  };
  for (const Case &k : cases) {
    Card c = active(k.card);
    Line line{c, 1, {}};
    select(line, FID_DF_GSM);
    Answer a = run_gsm(line, hex(k.rand));
    EXPECT_EQ(a.sw, 0x9000) << k.rand;
    // SRES and Kc are compared as one string, 8 and 16 hex digits. The COMP128v1 keys end in ten
    // zero bits, as in e400, since that algorithm yields only 54 key bits.
    EXPECT_EQ(to_hex(a.data), k.sres_kc) << k.rand;
  }
}

TEST(VsimErrors, StatusWords) {
  // Each case: set-up commands (with their data), then the command checked.
  struct Case {
    const char *what;
    // These are fed straight to the card, so their answers do not reach the Line and the checked
    // command reads only its own. The lengths sit just past a limit: the 10-byte file is read with
    // 0x0b = 11, and 0x17 = 23 is asked where 22 are pending.
    std::vector<const char *> setup;  // header+data written merged, answers ignored
    const char *header, *data;
    uint16_t sw;
  } cases[] = {
      {"wrong class", {}, "00a4000002", "", 0x6E00},
      {"unknown instruction", {}, "a0aa000000", "", 0x6D00},
      {"select with P1", {}, "a0a4010002", "", 0x6B00},
      {"select with 3 bytes", {}, "a0a4000003", "", 0x6700},
      {"file not found", {}, "a0a4000002", "6f99", 0x9404},
      {"EF of another DF", {}, "a0a4000002", "6f07", 0x9404},
      {"read binary without EF", {}, "a0b0000001", "", 0x9400},
      {"read binary past the end", {"a0a40000022fe2"}, "a0b000000b", "", 0x6700},
      {"read binary offset past the end", {"a0a40000022fe2"}, "a0b0000a01", "", 0x6B00},
      {"read record of transparent EF", {"a0a40000022fe2"}, "a0b201040a", "", 0x9408},
      {"read binary of record EF", {"a0a40000027f10", "a0a40000026f40"}, "a0b0000001", "", 0x9408},
      {"record out of range", {"a0a40000027f10", "a0a40000026f40"}, "a0b203041c", "", 0x9402},
      {"record with wrong length", {"a0a40000027f10", "a0a40000026f40"}, "a0b2010410", "", 0x6700},
      {"update IMSI needs ADM", {"a0a40000027f20", "a0a40000026f07"}, "a0d6000001", "00", 0x9804},
      {"wrong CHV1", {}, "a020000108", "30303030ffffffff", 0x9804},
      {"right CHV1", {}, "a020000108", "31323334ffffffff", 0x9000},
      {"CHV2 not supported", {}, "a020000208", "", 0x6B00},
      {"run gsm outside DF_GSM", {}, "a088000010", "00000000000000000000000000000000", 0x9408},
      {"run gsm with 8 bytes", {"a0a40000027f20"}, "a088000008", "", 0x6700},
      {"get response with nothing pending", {}, "a0c000000f", "", 0x6F00},
      {"get response asking too much", {"a0a40000027f20"}, "a0c0000017", "", 0x6700},
      {"get response after another command",
       {"a0a40000027f20", "a0f2000016"},
       "a0c0000016",
       "",
       0x6F00},
      {"status asking too much", {}, "a0f2000017", "", 0x6700},
  };
  for (const Case &k : cases) {
    Card c = active(default_card(1));
    for (const char *s : k.setup) c.feed(hex(s));
    Line line{c, 0, {}};
    Answer a = transmit(line, hex(k.header), hex(k.data));
    EXPECT_EQ(a.sw, k.sw) << k.what << ": got " << std::hex << a.sw;
  }
}

TEST(VsimErrors, ThreeWrongChv1AttemptsBlockIt) {
  Card c = active(default_card(1));
  Line line{c, 0, {}};
  Bytes wrong = hex("30303030ffffffff"), right = hex("31323334ffffffff");
  EXPECT_EQ(transmit(line, hex("a020000108"), wrong).sw, 0x9804);
  EXPECT_EQ(transmit(line, hex("a020000108"), wrong).sw, 0x9804);
  EXPECT_EQ(transmit(line, hex("a020000108"), wrong).sw, 0x9840);
  // Even the right value is refused now, with the blocked status and not the wrong-value one.
  EXPECT_EQ(transmit(line, hex("a020000108"), right).sw, 0x9840);
}

TEST(VsimFiles, UpdatesStayAcrossPowerCycles) {
  Card c = active(default_card(1));
  Line line{c, 2, {}};
  select(line, FID_DF_GSM);
  select(line, FID_EF_LOCI);
  Bytes loci = hex("1122334400f1100001ff00");
  EXPECT_EQ(transmit(line, hex("a0d600000b"), loci).sw, 0x9000);
  c.power_off();
  c.power_on();
  c.reset();
  Line again{c, 0, {}};
  // The reset put the card back at the MF, so the directory has to be selected again before the
  // file.
  select(again, FID_DF_GSM);
  select(again, FID_EF_LOCI);
  EXPECT_EQ(transmit(again, hex("a0b000000b")).data, loci);
  // The partial read at an offset.
  EXPECT_EQ(transmit(again, hex("a0b0000402")).data, hex("00f1"));
  // Kc is writable by the terminal, as it stores the key after an authentication.
  select(again, FID_EF_KC);
  // Eight key bytes and one for the key sequence number. No CHV1 was presented in this test, so
  // neither this update nor the LOCI one depends on it.
  EXPECT_EQ(transmit(again, hex("a0d6000009"),
                     hex("0102030405060708"
                         "01"))
                .sw,
            0x9000);
}

}  // namespace
}  // namespace vsim
