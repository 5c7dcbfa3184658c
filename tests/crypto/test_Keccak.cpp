/*
 * Checks SHA3, SHAKE and the Keccak permutation under them in two ways: against fixed hex answers,
 * and the four-way code against the single-state code. The fixed answers cover one-shot hashes and
 * sponges fed and drained in uneven pieces, where the place reached inside a block has to carry
 * over from call to call. The four-way tests hold no expected values, so they show only that both
 * versions agree. Inputs are literals or come from fixed formulas, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SIMDPaths.h"
#include "crypto/Keccak.h"

#include "common/Hex.h"

using namespace i2p::crypto;
using cryptotest::PerSIMDPath;

namespace {

// The expected strings are lower case and compared as text, so ToHex has to give lower-case
// digits.
std::string Hex(const uint8_t* p, size_t n) { return testutil::ToHex(p, n); }

// Deterministic, non-repeating-looking input: byte i = 7i + 3.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // The cast keeps the low 8 bits: i = 36 gives 255, i = 37 gives 262, stored as 6. As 7 is odd,
  // the bytes run through all 256 values before the sequence repeats. The fixed answers below were
  // computed from these bytes, so changing the formula invalidates them.
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 7 + 3);
  return v;
}

// The permutation differs by path, so every answer is checked on each.
class Keccak : public PerSIMDPath {};

}  // namespace

TEST_P(Keccak, SHA3NistExamples) {
  // A brace list, unlike a string literal, has no terminating zero, so the message is exactly
  // three bytes.
  const uint8_t abc[] = {'a', 'b', 'c'};
  uint8_t out256[32], out512[64];
  SHA3_256(abc, 3, out256);
  SHA3_512(abc, 3, out512);
  EXPECT_EQ(Hex(out256, 32), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  EXPECT_EQ(Hex(out512, 64),
            "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
            "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0");
}

// Lengths around the two rates (72 for SHA3-512, 136 for SHA3-256) exercise
// the padding when suffix and final bit share a byte and when padding needs a
// block of its own. Expected values from Python's hashlib.
TEST_P(Keccak, SHA3PaddingBoundaries) {
  struct Case {
    size_t len;
    const char* sha3_256;
    const char* sha3_512;
  };
  // Padding adds the SHA3 suffix 0x06 and sets the top bit of the block's last byte. At 71 bytes
  // for SHA3-512 and 135 for SHA3-256 a single byte is free, so both land in it as 0x86. At 72 and
  // 136 the block is full and the padding takes another one. 500 bytes end inside a block for
  // both: 6 * 72 + 68 and 3 * 136 + 92.
  const Case cases[] = {
      {0, "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a",
       "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
       "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"},
      {71, "254f2ac1df8eae4233c0c2fe74a03331b856518800936943cdbe57d7d224f224",
       "a02d5795bffd44cb0ac3cc3401ae89056b8017242eaf7e802033e974672ce794"
       "5811760c3b0d9578bc51bf90c364636ac87cda9b4f3e45620ea9c030421e9d86"},
      {72, "f4bb95e698a2c13bd27f089f3762076daa40b629dc5d7ec53dbe163fca4a4bf3",
       "2ec0da5ff440c192d33033c4257eb39dcbd27edd7e41b5ac8db9daf13db501a2"
       "ef938151aaddd82f600335654f77512cbcc926ec5abb05b79282ec716d685618"},
      {135, "d9dcf1f98e49a79b0643a9e68fef48079ff8777c5e7e7f93469ded65f192ac71",
       "9e9d81e346cf9a62dc4bda518e4096db553188368da1535eaa441982b98d399c"
       "0c8f0136f987886b94d1770387e07b276660317ccb66884cc7427550b7780cd4"},
      {136, "743bd32e775ac7387a57d4d574c89ddef5ebcb08bb5cc6b88c55a27b5035cc45",
       "62c81b78426786e5a5d431082d98857c7e6b1988fd721478386233be5c19731c"
       "ea3944dc24e192fb976e422d8bd31524c35026e615ab54c31a58ab772abfe6d7"},
      {137, "01d47e8d6dce6e3dcbf1baa6f845b6ace4ef74bd17da8176ecc49bc35dbe5d21",
       "3fd9dc45a7cdc291153d7b714ad68d824184c4166d2c980d41d5eaf9266e0389"
       "2f965346361f62cb34404cfea6ea165dcdd8c34be99abdc9c500a1fedc315402"},
      {500, "00feda856f27ffba753868e7cf5aa894d13043e8db549eb94dff21cd61de7714",
       "ab952b62599d04cf807bac57350e73aa5b2cb02d7bfd824dee3eb3e7d1af1ede"
       "50ac978db3a23d7a7ddde808931431b749208d197a1b69180c8858a86d088da5"},
  };
  for (const auto& c : cases) {
    auto in = Pattern(c.len);
    uint8_t out256[32], out512[64];
    SHA3_256(in.data(), in.size(), out256);
    SHA3_512(in.data(), in.size(), out512);
    EXPECT_EQ(Hex(out256, 32), c.sha3_256) << "length " << c.len;
    EXPECT_EQ(Hex(out512, 64), c.sha3_512) << "length " << c.len;
  }
}

// Output squeezed in pieces that straddle block boundaries must equal the
// one-piece output (here 400 bytes, more than two SHAKE128 blocks).
TEST_P(Keccak, SHAKE128IncrementalSqueeze) {
  const std::string expected =
      "5881092dd818bf5cf8a3ddb793fbcba74097d5c526a6d35f97b83351940f2cc844c50af32acd3f2cdd0665"
      "68706f509bc1bdde58295dae3f891a9a0fca5783789a41f8611214ce612394df286a62d1a2252aa94db9c5"
      "38956c717dc2bed4f232a0294c857c730aa16067ac1062f1201fb0d377cfb9cde4c63599b27f3462bba4a0"
      "ed296c801f9ff7f57302bb3076ee145f97a32ae68e76ab66c48d51675bd49acc29082f5647584e6aa01b3f"
      "5af057805f973ff8ecb8b226ac32ada6f01c1fcd4818cb006aa5b4cdb3611eb1e533c8964cacfdf31012cd"
      "3fb744d02225b988b475375faad996eb1b9176ecb0f8b2871723d6dbb804e23357e50732f5cfc904b13197"
      "95000d7361d9e5e1b77b4b8f5774aa1482cfa58f83096bdb2e06a3eed543a38919b57ecbec737f4086be00"
      "7f8ef80094ceea8807193d46e9be540b6e99b4c1c71507095028a024e8d39aa8f4c5854cedd50d30a223e7"
      "d54e9a24f0a2526b31002afbd1b4ebea69c8400c3deb4c1c35d6dbb75651b284076f5fde47b4a0586ee173"
      "e30bd4d08f2bc59c6114bdd745";
  const uint8_t abc[] = {'a', 'b', 'c'};
  // Each split adds up to 400. In the second, 1 + 2 + 165 stops exactly at the end of the first
  // 168-byte block, 3 opens the next, 168 runs over its end to offset 3 of the third, and 61
  // finishes.
  const std::vector<std::vector<size_t>> splits = {{400}, {1, 2, 165, 3, 168, 61}, {168, 168, 64}};
  for (const auto& split : splits) {
    // Each split needs a new sponge, since squeezing carries on from where the last call stopped.
    SHAKE128 xof;
    xof.Absorb(abc, 1);
    xof.Absorb(abc + 1, 2);
    std::vector<uint8_t> out;
    for (size_t n : split) {
      std::vector<uint8_t> piece(n);
      xof.Squeeze(piece.data(), n);
      out.insert(out.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(Hex(out.data(), out.size()), expected) << "pieces " << split.size();
  }
}

// Input absorbed in pieces across blocks and output squeezed across blocks.
TEST_P(Keccak, SHAKE256IncrementalAbsorbAndSqueeze) {
  const std::string expected =
      "685d9873233fd4c7ce4bb15d7b947c9841f0e5cc18847a4ef07769ccb13022be75ab878b1c49a037276714"
      "755b87c8e553c98b24721f93b444598fb0d5826391799f3edba2a78d1d14dddf03a74973e32f7d15ea517c"
      "05ad1405fc69864dfcfd270edde8250dc92cb8608bd8d91aaf7d8fa25d6f67201923f1e3fc8d5b41e1a32d"
      "b5401006be32a4f4d3701542419753ff36a95e1d81d5eeca5a62d1ce3989486f7dad2bdb35ce5def3d41b1"
      "da995ff0cf776d5c213fd1ebb7901a00916c6bb18fe89774375f939c3e284b7268a66ce0f4e94a3ac1f172"
      "73691fdcecb10bb3c7e1c0f896fa5acfd5357e5e6bb0c4af31d18589453e4a1a83a1ecab01323401b2c126"
      "9070be49c2a49533ac453a9a4d6f465a89388e275de0d2924980f917839584cf0c7953bd50870aa48cf7";
  auto in = Pattern(300);
  SHAKE256 xof;
  size_t pos = 0;
  // 1 + 135 fills the first 136-byte block exactly, 2 starts the second, 150 completes it and
  // leaves 16 bytes in the third, and 12 brings that to 28.
  for (size_t n : {1, 135, 2, 150, 12}) {
    xof.Absorb(in.data() + pos, n);
    pos += n;
  }
  // Catches a piece list that no longer adds up to the input, which would otherwise look like a
  // wrong digest.
  ASSERT_EQ(pos, in.size());
  std::vector<uint8_t> out;
  // One whole block, a second taken as 1 + 135, then 28 bytes of a third.
  for (size_t n : {136, 1, 135, 28}) {
    std::vector<uint8_t> piece(n);
    xof.Squeeze(piece.data(), n);
    out.insert(out.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(Hex(out.data(), out.size()), expected);

  // Reset starts a fresh sponge.
  xof.Reset();
  // The same 300 bytes now go in with one call, so the result must not depend on the pieces used
  // above or on the output already squeezed.
  xof.Absorb(in.data(), in.size());
  uint8_t first[16];
  xof.Squeeze(first, sizeof(first));
  EXPECT_EQ(Hex(first, sizeof(first)), expected.substr(0, 32));
}

// Four sponges side by side give what four single sponges give: inputs that
// end inside a lane, on a lane boundary, just short of a block, on it and
// past it (several blocks absorbed before the padding), and several blocks
// squeezed in two calls.
TEST_P(Keccak, FourWayEqualsFourSingleSponges) {
  for (bool shake256 : {false, true}) {
    const size_t rate = shake256 ? SHAKE256::RATE : SHAKE128::RATE;
    for (size_t len : {size_t(0), size_t(5), size_t(8), size_t(33), size_t(34), rate - 1, rate,
                       rate + 3, 3 * rate + 17}) {
      SCOPED_TRACE((shake256 ? "SHAKE256 length " : "SHAKE128 length ") + std::to_string(len));
      std::vector<uint8_t> in[4];
      const uint8_t* ins[4];
      for (int j = 0; j < 4; j++) {
        in[j] = Pattern(len);
        // Offsets 0, 41, 82 and 123 make the four inputs differ at every position, so a mix-up
        // between states shows. At length 0 all four messages are empty and equal.
        for (auto& b : in[j]) b = uint8_t(b + 41 * j);  // four different messages
        ins[j] = in[j].data();
      }
      std::vector<uint8_t> out[4];
      uint8_t* outs[4];
      for (int j = 0; j < 4; j++) {
        out[j].resize(3 * rate);
        // Taken after the resize, which may move the buffer.
        outs[j] = out[j].data();
      }
      KeccakX4 x4(rate, 0x1F, ins, len);
      x4.SqueezeBlocks(outs, 1);
      uint8_t* rest[4];
      // SqueezeBlocks counts in blocks, not bytes. The test moves the pointers on by one rate
      // itself, which relies on the first call leaving outs unchanged.
      for (int j = 0; j < 4; j++) rest[j] = outs[j] + rate;
      x4.SqueezeBlocks(rest, 2);

      for (int j = 0; j < 4; j++) {
        std::vector<uint8_t> expected(3 * rate);
        KeccakSponge one(rate, 0x1F);
        one.Absorb(in[j].data(), len);
        one.Squeeze(expected.data(), expected.size());
        EXPECT_EQ(Hex(out[j].data(), out[j].size()), Hex(expected.data(), expected.size()))
            << "state " << j;
      }
    }
  }
}

// The bare permutation of all four states against the single one.
TEST_P(Keccak, FourWayPermutationEqualsSingle) {
  // Lane i of all four states lies side by side in one 32-byte row, which the alignment puts on a
  // 32-byte boundary. The single states are stored the other way round, state first.
  alignas(32) uint64_t four[25][4];
  uint64_t one[4][25];
  // The product wraps modulo 2^64, which is well defined for unsigned values. Adding j makes each
  // lane differ between the four states.
  for (int i = 0; i < 25; i++)
    for (int j = 0; j < 4; j++) one[j][i] = four[i][j] = 0x9E3779B97F4A7C15ULL * (i + 1) + j;
  KeccakF1600x4(four);
  for (int j = 0; j < 4; j++) {
    KeccakF1600(one[j]);
    // ASSERT leaves the test at the first wrong lane instead of reporting up to 100 of them.
    for (int i = 0; i < 25; i++) ASSERT_EQ(four[i][j], one[j][i]) << "lane " << i << " state " << j;
  }
}

INSTANTIATE_PER_SIMD_PATH(Keccak);
