// test-sanitize: thread
#include "logging/redact.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/culture.hpp"
#include "shared/installation_settings.hpp"
#include "shared/vars.hpp"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator, which mallinfo2 does not see (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace norvane {
namespace {

// The bytes that the heap has handed out and not taken back.
std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

class KnownSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override { ForgetKnownSecretsForTesting(); }
  void TearDown() override { ForgetKnownSecretsForTesting(); }
};

TEST(RedactTest, UrlCredentialRunsToTheLastAtBeforeTheHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"Input #0, rtsp, from 'rtsp://admin:s3cr3t@10.1.2.3:554':", "Input #0, rtsp, from 'rtsp://admin:***@10.1.2.3:554':"},
      {"rtsp://admin:p:w@10.1.2.3:554/live: Connection refused", "rtsp://admin:***@10.1.2.3:554/live: Connection refused"},
      // ffmpeg's own lines for passwords that hold / ? # @ : blanks and quotes
      {"rtsp://admin:pa#ss@127.0.0.1:554/x: Invalid argument", "rtsp://admin:***@127.0.0.1:554/x: Invalid argument"},
      {"rtsp://admin:pa/ss@127.0.0.1:554: Invalid argument", "rtsp://admin:***@127.0.0.1:554: Invalid argument"},
      {"rtsp://admin:pa?ss@127.0.0.1:554: Invalid argument", "rtsp://admin:***@127.0.0.1:554: Invalid argument"},
      {"rtsp://admin:p@s:s@127.0.0.1:554: Connection refused", "rtsp://admin:***@127.0.0.1:554: Connection refused"},
      {"rtsp://admin:pa ss@127.0.0.1:41373/live: Server returned 401 Unauthorized (authorization failed)",
       "rtsp://admin:***@127.0.0.1:41373/live: Server returned 401 Unauthorized (authorization failed)"},
      {"Input #0, rtsp, from 'rtsp://admin:Pa s'\"x@127.0.0.1:41373/live':", "Input #0, rtsp, from 'rtsp://admin:***@127.0.0.1:41373/live':"},
      {"Reading option '-i' ... matched as input url with argument 'rtsp://admin:1@127.0.0.1:42983/live'.",
       "Reading option '-i' ... matched as input url with argument 'rtsp://admin:***@127.0.0.1:42983/live'."},
      {"rtsp://admin:x@[::1]:554", "rtsp://admin:***@[::1]:554"},
      // each address ends where the next one's scheme begins
      {"a rtsp://u:1@h b http://v:2@k c", "a rtsp://u:***@h b http://v:***@k c"},
      // an "@" in a path reads as the end of a password: masked up to it, never less
      {"a rtsp://u:1@h b http://v:2@k/x@y", "a rtsp://u:***@h b http://v:***@y"},
      {"rtsp://admin@10.1.2.3:554 and http://host:80/a@b", "rtsp://admin@10.1.2.3:554 and http://host:***@b"},
      {"rtsp://admin@10.1.2.3:554/live", "rtsp://admin@10.1.2.3:554/live"},
      {"rtsp://admin:@10.1.2.3:554", "rtsp://admin:@10.1.2.3:554"},
      {"[tcp @ 0x55d55d354480] Connection to tcp://127.0.0.1:554?timeout=0 failed: Connection refused",
       "[tcp @ 0x55d55d354480] Connection to tcp://127.0.0.1:554?timeout=0 failed: Connection refused"},
      {"frame= 100 fps= 25 q=-1.0 size=N/A time=00:00:04.00", "frame= 100 fps= 25 q=-1.0 size=N/A time=00:00:04.00"},
      {"://x:y@z", "://x:y@z"},
      {"", ""},
  };
  for (const auto& [text, logged] : cases) {
    EXPECT_EQ(RedactUrlPasswords(text), logged) << text;
    EXPECT_EQ(MaskSecrets(text), logged) << text;  // no known secrets: the same
  }
}

TEST_F(KnownSecretsTest, EverySpellingOfASecretIsMaskedWhereverItStands) {
  platform::ScopedCulture turkish("tr_TR.UTF-8");
  for (const char* secret : {"Kam#Era/1", "İzmir?35", "Päss wörd", "DIŞ'\"Kod", "pa%41ss-9", "%41%42%43"}) AddKnownSecret(secret);
  const std::pair<std::string, std::string> cases[] = {
      {"code Kam#Era/1 here", "code *** here"},
      {"code kam#era/1 here", "code *** here"},                 // lower-cased
      {"x=Kam%23Era%2F1&y", "x=***&y"},                         // percent-encoded, upper hex
      {"x=Kam%23Era%2f1&y", "x=***&y"},                         // lower hex
      {"x=%4Bam#Era%2F1", "x=***"},                             // any mix of escapes
      {"kam%23era%2f1", "***"},                                 // lower-cased, then encoded
      {"at izmir?35.", "at ***."},                              // Turkish: İ lower-cases to i
      {"at %C4%B0zmir%3F35.", "at ***."},
      {"päss wörd", "***"},
      {"p%C3%A4ss%20w%c3%b6rd", "***"},
      {"dış'\"kod!", "***!"},                                   // Turkish: I lower-cases to dotless ı
      {"pa%41ss-9 and paAss-9 and pa%2541ss-9", "*** and *** and ***"},  // a secret holding "%41"
      {"Kam#Era/1Kam#Era/1", "***"},                            // adjoining: one mask
      {"KKam#Era/1x", "K***x"},
      {"Kam#Er", "***"},                                        // a first part: 6 characters, half the secret
      {"Kam#E or Kam#", "Kam#E or Kam#"},                       // too little of it to tell
      {"100% sure", "100% sure"},
      // a line cut inside a secret, where ffmpeg goes on with its next message, or inside a
      // character
      {"rtsp://admin:Kam#EraFinished splitting the commandline.", "rtsp://admin:***Finished splitting the commandline."},
      {"rtsp://admin:P\xC3\xA4ss w\xEF\xBF\xBD", "rtsp://admin:***\xEF\xBF\xBD"},
      {"%41%42%43 or ABC", "*** or ***"},
  };
  for (const auto& [text, logged] : cases) EXPECT_EQ(MaskSecrets(text), logged) << text;
}

// An encoder's output is read in lines (ending at LF, CR or CR LF), so the address of a camera
// whose code holds a line end reaches the log as two lines, each with a piece of the code; the
// stored latest line is trimmed and lower-cased as well.
TEST_F(KnownSecretsTest, EachLineOfASecretIsMaskedOnItsOwn) {
  for (const char* secret : {"First-Half\nSecond-Half", "crlf-part-1\r\ncrlf-part-2", "cr-only-one\r cr-only-two ",
                             "ab\nlong-enough-line\n\nxyz"})
    AddKnownSecret(secret);
  const std::pair<std::string, std::string> cases[] = {
      {"Input #0, rtsp, from 'rtsp://admin:First-Half", "Input #0, rtsp, from 'rtsp://admin:***"},
      {"Second-Half@127.0.0.1:554':", "***@127.0.0.1:554':"},
      {"second-half@127.0.0.1:554':", "***@127.0.0.1:554':"},
      {"rtsp://admin:First-Half\nSecond-Half@h: Connection refused", "rtsp://admin:***@h: Connection refused"},
      {"code First-Half\nSecond-Half here", "code *** here"},
      {"crlf-part-1 and crlf-part-2", "*** and ***"},
      {"rtsp://admin:cr-only-one", "rtsp://admin:***"},
      {"cr-only-two@h", "***@h"},                         // the second line trimmed, as stored
      {"Second-Ha", "***"},                                // a first part of a line
      {"long-enough-line", "***"},
      {"ab xyz", "ab xyz"},                                // lines too short to tell
  };
  for (const auto& [text, logged] : cases) EXPECT_EQ(MaskSecrets(text), logged) << text;
}

TEST_F(KnownSecretsTest, ShortSecretsAreMaskedOnlyAsUrlCredentials) {
  for (const char* secret : {"1", "a b", "12345"}) AddKnownSecret(secret);
  const std::pair<std::string, std::string> cases[] = {
      {"[10] Frame Freeze Detected", "[10] Frame Freeze Detected"},
      {"11 Killing Process 12345 due to Frame Freeze", "11 Killing Process 12345 due to Frame Freeze"},
      {"rtsp://admin:1@127.0.0.1:554: Connection refused", "rtsp://admin:***@127.0.0.1:554: Connection refused"},
      {"rtsp://admin:a b@127.0.0.1:554: Connection refused", "rtsp://admin:***@127.0.0.1:554: Connection refused"},
  };
  for (const auto& [text, logged] : cases) EXPECT_EQ(MaskSecrets(text), logged) << text;
  AddKnownSecret("123456");
  EXPECT_EQ(MaskSecrets("frame=123456 fps=25"), "frame=*** fps=25");
}

TEST_F(KnownSecretsTest, LowerCasingFollowsTheCultureInUse) {
  platform::ScopedCulture invariant("");
  AddKnownSecret("ISTANBUL34");
  const std::string invariantLower = "istanbul34", turkishLower = "\xC4\xB1stanbul34";  // ı
  EXPECT_EQ(MaskSecrets(invariantLower), "***");
  EXPECT_EQ(MaskSecrets(turkishLower), turkishLower);
  {
    platform::ScopedCulture turkish("tr_TR.UTF-8");
    EXPECT_EQ(MaskSecrets(turkishLower), "***");
    EXPECT_EQ(MaskSecrets("ISTANBUL34"), "***");
  }
  EXPECT_EQ(MaskSecrets(invariantLower), "***");
}

TEST_F(KnownSecretsTest, InstallationSecretsAreThoseOfTheRunMode) {
  InstallationSettings settings;
  settings.client.database.password.value = "client-db-pass";
  settings.server.database.password.value = "server-db-pass";
  settings.mediaServer.password.value = "media-pass";
  AddInstallationSecrets(settings, ExecuteMode::Server);
  EXPECT_EQ(MaskSecrets("server-db-pass media-pass client-db-pass"), "*** *** client-db-pass");

  ForgetKnownSecretsForTesting();
  settings.mediaServer.password.value.reset();
  AddInstallationSecrets(settings, ExecuteMode::Client);
  EXPECT_EQ(MaskSecrets("server-db-pass client-db-pass"), "server-db-pass ***");
}

// A camera code of 100,000 characters is masked whole, lower-cased and cut, and what the
// masking keeps for it is a small multiple of its length (a full table per character would
// take some 1,400 bytes per character).
TEST_F(KnownSecretsTest, ALongCodeCostsMemoryInProportionToItsLength) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789#!$-_.";
  std::mt19937 random(11);
  std::string code(100'000, ' ');
  for (auto& c : code) c = alphabet[random() % (sizeof alphabet - 1)];
  MaskSecrets("before");  // the culture and the empty matcher are in place

  const auto before = HeapInUse();
  AddKnownSecret(code);
  EXPECT_EQ(MaskSecrets("code " + code + " end"), "code *** end");
  const auto kept = HeapInUse() - before;
  EXPECT_LT(kept, 64 * code.size()) << kept << " bytes kept";

  EXPECT_EQ(MaskSecrets("[" + platform::Culture::Current()->ToLower(code) + "]"), "[***]");
  EXPECT_EQ(MaskSecrets(code.substr(0, 50'000) + "Finished"), "***Finished");
  EXPECT_EQ(MaskSecrets(code.substr(1, 40'000)), code.substr(1, 40'000));  // no first part
}

// Log calls mask lines while the start-up load adds camera codes: every line is masked with
// the secrets known when it is masked, and each code added is masked from then on.
TEST_F(KnownSecretsTest, SecretsAddedWhileOtherThreadsMask) {
  constexpr int codes = 200;
  const auto code = [](int i) { return "cam-code-" + std::to_string(i) + "#x"; };
  std::atomic<int> added{0};
  std::atomic<bool> leaked{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; added.load() < codes || round < 50; ++round) {
        const int known = added.load();
        if (known == 0) continue;
        const int i = (round * 7 + t) % known;
        if (MaskSecrets("line " + code(i) + " end") != "line *** end") leaked = true;
      }
    });
  }
  for (int i = 0; i < codes; ++i) {
    AddKnownSecret(code(i));
    added.store(i + 1);
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(leaked.load());
  for (int i = 0; i < codes; ++i) EXPECT_EQ(MaskSecrets(code(i)), "***");
}

}  // namespace
}  // namespace norvane
