/*
 * Checks mail from the text of the message to its delivery. The first tests cover composing,
 * header encoding, dot stuffing and the settings read from the environment, and the case without a
 * relay, where the message is saved in an outbox directory. The SmtpRelay fixture then starts one
 * real TLS server for its whole group of tests, reads the port it announces, and looks up in its
 * record file what arrived. Silent listeners made inside the test program cover the two time
 * limits.
 */
#include "email/email.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "common/text.h"
#include "email/mime.h"
#include "tests/unit/test_util.h"

// Handed to posix_spawn so that the relay script runs with the same environment as the tests.
extern char** environ;

namespace brv {
namespace {

namespace fs = std::filesystem;

// Gives the file's bytes unchanged, line ends included. A file that cannot be opened gives an
// empty string.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Base64Decode(const std::string& b64) {
  std::string out(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  // EVP_DecodeBlock gives three bytes for every four characters and counts the padding as zero
  // bytes, so one byte is taken off per = sign. QQ== decodes to 3 bytes, of which 1 remains, the
  // letter A. The input must be well-formed base64 without line breaks.
  size_t pad = 0;
  for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The text behind a header value made of "=?UTF-8?B?...?=" words folded with "\r\n ".
std::string DecodeWords(const std::string& value) {
  std::string out;
  size_t i = 0;
  while ((i = value.find("=?UTF-8?B?", i)) != std::string::npos) {
    // The 10 skips the opening =?UTF-8?B? mark. Base64 has no question mark in its alphabet, so
    // the next ?= is the end of the word. Text outside such words, including the folds between
    // them, is dropped, and a plain ASCII value gives an empty string.
    const size_t end = value.find("?=", i + 10);
    out += Base64Decode(value.substr(i + 10, end - i - 10));
    i = end + 2;
  }
  return out;
}

// The boundary a composed message names in its Content-Type.
std::string BoundaryOf(const std::string& message) {
  // A sent message gets a fresh boundary. The tests read it here and compose the message again
  // with it, which lets them compare every byte.
  const std::string key = "boundary=\"";
  const size_t at = message.find(key);
  if (at == std::string::npos) return "";
  return message.substr(at + key.size(), message.find('"', at + key.size()) - at - key.size());
}

TEST(Email, MessageIsTextAndHtmlBehindEncodedHeaders) {
  // MailBody takes the HTML first, but the message carries the plain text first, since in
  // multipart/alternative the preferred form comes last. The part with an é is marked 8bit and the
  // pure ASCII one 7bit. The bare line feed inside the HTML becomes CRLF.
  EXPECT_EQ(ComposeMessage("Brimvale <noreply@brimvale.test>", "alice@exemple.fr",
                           VerificationSubject, MailBody{"<p>corps\n</p>", "corps é"}, "=_b"),
            "From: Brimvale <noreply@brimvale.test>\r\n"
            "To: alice@exemple.fr\r\n"
            "Subject: =?UTF-8?B?QnJpbXZhbGUg4oCUIENvbmZpcm1leiB2b3RyZSBhZHJlc3NlIGVtYWls?=\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: multipart/alternative; boundary=\"=_b\"\r\n"
            "\r\n"
            "--=_b\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "\r\n"
            "corps \xC3\xA9\r\n"
            "--=_b\r\n"
            "Content-Type: text/html; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: 7bit\r\n"
            "\r\n"
            "<p>corps\r\n</p>\r\n"
            "--=_b--\r\n");
  EXPECT_EQ(DecodeWords(EncodeHeaderText(VerificationSubject)), VerificationSubject);
  EXPECT_NE(NewBoundary(), NewBoundary());
  EXPECT_EQ(NewBoundary().size(), 26u);
}

TEST(Email, HeaderTextOutsideAsciiIsEncodedInShortWords) {
  // Plain ASCII stays readable; what a reader would decode ("=?") is encoded too.
  EXPECT_EQ(EncodeHeaderText("Essai 1, 2"), "Essai 1, 2");
  EXPECT_EQ(EncodeHeaderText(""), "");
  // The samples put the awkward character in different places: alone in ASCII text, in the middle,
  // or at the start.
  for (const std::string& text : {std::string("=?UTF-8?B?QQ==?="), std::string("tab\there"),
                                 std::string(40, 'a') + "é" + std::string(40, 'b'),
                                 std::string("€") + std::string(100, 'x'),
                                 [] {
                                   std::string s;
                                   // Characters of two and three bytes alternate for 300 bytes in
                                   // all, so the text needs several words and a cut at a fixed
                                   // number of bytes would often split a character.
                                   for (int i = 0; i < 60; ++i) s += "é€";
                                   return s;
                                 }()}) {
    const std::string enc = EncodeHeaderText(text);
    EXPECT_EQ(DecodeWords(enc), text) << enc;
    size_t start = 0;
    // Walks the folded words one by one; the 3 steps over the CRLF and the blank. After the last
    // word end is the full size, so start goes past it and the loop stops.
    for (size_t end; start <= enc.size(); start = end + 3) {
      end = enc.find("\r\n ", start);
      if (end == std::string::npos) end = enc.size();
      const std::string word = enc.substr(start, end - start);
      // 75 characters is the most the mail standard allows for one encoded word.
      EXPECT_LE(word.size(), 75u) << word;
      EXPECT_EQ(word.rfind("=?UTF-8?B?", 0), 0u) << word;
      // Each word decodes on its own to whole characters.
      const std::string part = DecodeWords(word);
      // ToValidUtf8 leaves whole characters alone, so a difference would mean that a character was
      // split between two words.
      EXPECT_EQ(part, ToValidUtf8(part)) << word;
    }
  }

  struct Case {
    std::string in, want;
  };
  // Only the display name is encoded, since the address between the angle brackets must stay
  // usable by the relay. Quotes around a name are dropped when it is encoded, because they are not
  // part of it.
  const std::vector<Case> senders = {
      {"Brimvale <no-reply@exemple.fr>", "Brimvale <no-reply@exemple.fr>"},
      {"Équipe Brimvale <equipe@exemple.fr>",
       "=?UTF-8?B?w4lxdWlwZSBCcmltdmFsZQ==?= <equipe@exemple.fr>"},
      {"\"Équipe\" <e@exemple.fr>", "=?UTF-8?B?w4lxdWlwZQ==?= <e@exemple.fr>"},
      // Not a name and an address: left for the relay to judge.
      {"Équipe", "Équipe"},
  };
  for (const auto& c : senders) EXPECT_EQ(EncodeAddressHeader(c.in), c.want) << c.in;
}

TEST(Email, SenderDomainFromTheBaseUrl) {
  // The user, port, path and final dot are removed and the name is put in lower case. Numeric
  // addresses take the bracketed form mail uses, with IPv6: before a version 6 address. When no
  // usable host is found the answer is localhost.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://Brimvale.Exemple/", "brimvale.exemple"},
      {"http://localhost:8080", "localhost"},
      {"https://user@exemple.fr:8443/chemin?x=1", "exemple.fr"},
      {"http://exemple.fr.", "exemple.fr"},
      {"http://127.0.0.1:9000", "[127.0.0.1]"},
      {"http://[::1]:8080/", "[IPv6:::1]"},
      {"", "localhost"},
      {"http://", "localhost"},
      {"http://ex ample/", "localhost"},
  };
  for (const auto& [base, want] : cases) EXPECT_EQ(MailDomainOf(base), want) << base;
}

TEST(Email, LongLinesTravelInBase64) {
  // SMTP limits a line to 998 characters besides its line end. A line of 1200 cannot travel as it
  // is, even in plain ASCII.
  const std::string long_line(1200, 'x');
  const std::string part = MimePart("text/html; charset=UTF-8", "<p>" + long_line + "</p>");
  const std::string head =
      "Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  ASSERT_EQ(part.rfind(head, 0), 0u);
  std::string b64;
  std::istringstream lines(part.substr(head.size()));
  for (std::string line; std::getline(lines, line);) {
    ASSERT_FALSE(line.empty());
    // getline stops at the line feed, so the carriage return is still there and has to be taken
    // off before the length is measured and the pieces are joined.
    EXPECT_EQ(line.back(), '\r');
    line.pop_back();
    EXPECT_LE(line.size(), 76u);
    b64 += line;
  }
  EXPECT_EQ(Base64Decode(b64), "<p>" + long_line + "</p>");
}

TEST(Email, SettingsFromTheEnvironment) {
  // The settings come from the process environment, so each variable is fixed here or cleared with
  // nullptr, whatever the machine has set. ScopedEnv holds it until the end of the scope.
  test::ScopedEnv email("SMTP_EMAIL", "noreply@brimvale.test");
  test::ScopedEnv password("SMTP_PASSWORD", "abcd efgh ijkl mnop");
  test::ScopedEnv from("SMTP_FROM", nullptr);
  test::ScopedEnv port("SMTP_PORT", nullptr);
  test::ScopedEnv ca("SMTP_CA_FILE", "/tmp/ca.pem");
  struct Case {
    const char* host;
    const char* port_setting;
    std::string want_host, want_port;
  };
  // A port written in SMTP_HOST wins over SMTP_PORT, and 465 is used when neither gives one.
  // Brackets around an IPv6 address are removed. Without brackets ::1 is taken whole as the host,
  // and its last colon does not start a port.
  const std::vector<Case> cases = {
      {nullptr, nullptr, "", "465"},
      {"smtp.exemple.fr", nullptr, "smtp.exemple.fr", "465"},
      {"smtp.exemple.fr", "2465", "smtp.exemple.fr", "2465"},
      {"127.0.0.1:2525", "2465", "127.0.0.1", "2525"},
      {"[::1]:2525", nullptr, "::1", "2525"},
      {"::1", nullptr, "::1", "465"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv host("SMTP_HOST", c.host);
    test::ScopedEnv port_setting("SMTP_PORT", c.port_setting);
    SmtpSettings s = ReadSmtpSettings();
    EXPECT_EQ(s.Host, c.want_host) << (c.host ? c.host : "(unset)");
    EXPECT_EQ(s.Port, c.want_port) << (c.host ? c.host : "(unset)");
  }
  SmtpSettings s = ReadSmtpSettings();
  EXPECT_EQ(s.Email, "noreply@brimvale.test");
  // The blanks between the groups of the password are removed on reading.
  EXPECT_EQ(s.Password, "abcdefghijklmnop");
  // With SMTP_FROM unset, the sender is made from the account's address; set, it is taken as it
  // stands.
  EXPECT_EQ(s.From, "Brimvale <noreply@brimvale.test>");
  EXPECT_EQ(s.CaFile, "/tmp/ca.pem");
  test::ScopedEnv own_from("SMTP_FROM", "Équipe <equipe@brimvale.test>");
  EXPECT_EQ(ReadSmtpSettings().From, "Équipe <equipe@brimvale.test>");
}

TEST(Email, WithoutAnAccountTheSenderIsNoReplyAtTheSiteHost) {
  test::ScopedEnv email("SMTP_EMAIL", nullptr);
  test::ScopedEnv from("SMTP_FROM", nullptr);
  {
    test::ScopedEnv base("BASE_URL", "https://brimvale.exemple/");
    EXPECT_EQ(ReadSmtpSettings().From, "Brimvale <no-reply@brimvale.exemple>");
  }
  test::ScopedEnv base("BASE_URL", nullptr);
  EXPECT_EQ(ReadSmtpSettings().From, "Brimvale <no-reply@localhost>");
  // An empty account counts as none, so the sender is again built from the site's host.
  test::ScopedEnv empty_email("SMTP_EMAIL", "");
  EXPECT_EQ(ReadSmtpSettings().From, "Brimvale <no-reply@localhost>");
}

TEST(Email, DataIsDotStuffedWithCrlfLineEnds) {
  // Every line end becomes CRLF, a dot that starts a line is doubled, and a line holding one dot
  // closes the data. A text without a final line end gets one first, so that the closing dot
  // stands on its own line; the empty text gives the closing line alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ".\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"a\nb", "a\r\nb\r\n.\r\n"},
      {".a\n..b\nc.\n", "..a\r\n...b\r\nc.\r\n.\r\n"},
      {"a\rb", "a\r\nb\r\n.\r\n"},
      // Bare line ends around a dot cannot end the data early.
      {"x\n.\ny\r.\rz", "x\r\n..\r\ny\r\n..\r\nz\r\n.\r\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DotStuff(in), want) << in;
}

TEST(Email, VerificationLinkAndPage) {
  const std::string token(64, 'e');
  {
    test::ScopedEnv base("BASE_URL", nullptr);
    EXPECT_EQ(VerificationLink(token), "http://localhost:8080/verify?token=" + token);
  }
  test::ScopedEnv base("BASE_URL", "https://brimvale.exemple/");
  const std::string link = VerificationLink(token);
  EXPECT_EQ(link, "https://brimvale.exemple//verify?token=" + token);

  const std::string html = VerificationHTML("<b>Zoé & \"co\" l'ami</b>", link);
  // The name is chosen by the user, so it must appear as text: its tags, quotes and ampersand are
  // escaped.
  EXPECT_NE(html.find("Bonjour @&lt;b&gt;Zoé &amp; &#34;co&#34; l&#39;ami&lt;/b&gt; 👋"),
            std::string::npos);
  EXPECT_EQ(html.find("<b>Zoé"), std::string::npos);
  // The link appears twice, as the target of the button and as text to copy.
  EXPECT_NE(html.find("href=\"" + link + "\""), std::string::npos);
  EXPECT_NE(html.find("#00b847;word-break:break-all;\">" + link + "</span>"), std::string::npos);
  for (const char* text :
       {"Confirmer mon adresse email", "Bienvenue sur Brimvale ! Pour activer votre compte",
        "Si le bouton ne fonctionne pas, copiez ce lien dans votre navigateur :",
        "Ce lien est valable 24 heures. Si vous n'avez pas créé de compte Brimvale, ignorez cet "
        "email.",
        "Brimvale (BRV) — Proof of Work — Résistance du temps", "max-width:520px", "◈"}) {
    EXPECT_NE(html.find(text), std::string::npos) << text;
  }
  // The page must not depend on scripts, style sheets or images, which many mail readers block.
  for (const char* absent : {"<script", "<style", "<img", "<link"}) {
    EXPECT_EQ(html.find(absent), std::string::npos) << absent;
  }
}

TEST(Email, WithoutRelayTheMessageGoesToAPrivateOutbox) {
  test::TempDir dir;
  // Without a host there is no relay to call. The account and password stay set, so the test can
  // check that they do not reach the log.
  test::ScopedEnv host("SMTP_HOST", nullptr);
  test::ScopedEnv email("SMTP_EMAIL", "noreply@brimvale.test");
  test::ScopedEnv password("SMTP_PASSWORD", "motdepasse-relais");
  test::ScopedEnv base("BASE_URL", nullptr);
  const std::string token(64, 'c');
  // The capture has to begin before the send, because the log line is printed during the call.
  test::CaptureStdout out;
  ASSERT_TRUE(SendVerification("zoe@exemple.fr", "zoe", token).ok());
  const std::string log = out.Take();

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator("outbox")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".eml");
  EXPECT_EQ(fs::status("outbox").permissions(), fs::perms::owner_all);
  // The saved message contains the verification token, so the file is readable by its owner alone,
  // in a directory closed to others.
  EXPECT_EQ(fs::status(files[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const std::string saved = ReadAll(files[0]);
  const std::string link = "http://localhost:8080/verify?token=" + token;
  EXPECT_EQ(saved, ComposeMessage("Brimvale <noreply@brimvale.test>", "zoe@exemple.fr",
                                  VerificationSubject,
                                  MailBody{VerificationHTML("zoe", link),
                                           VerificationText("zoe", link)},
                                  BoundaryOf(saved)));

  EXPECT_EQ(log, "[Email] SMTP_HOST non défini, message pour zoe@exemple.fr enregistré dans " +
                     files[0].string() + "\n");
  // The log names the recipient and the file, but neither the token nor the password.
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find("motdepasse-relais"), std::string::npos);

  // A line break in the recipient would forge headers: refused, nothing written.
  for (const char* to : {"zoe@exemple.fr\r\nBcc: x@y", "a@b\nX: y", "a@b\r"}) {
    Status st = Send(to, "s", MailBody{"b", "b"});
    EXPECT_EQ(st.message(), "erreur RCPT TO: l'adresse contient un retour à la ligne (CR ou LF)");
  }
  // Still the one file from the first send: the refused recipients left nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator("outbox"), fs::directory_iterator()), 1);
}

// A real SMTP relay over implicit TLS on 127.0.0.1 (tests/support/smtp_server.py), with a
// certificate made for this run.
class SmtpRelay : public testing::Test {
 protected:
  static constexpr char kUser[] = "noreply@brimvale.test";
  static constexpr char kPassword[] = "abcdefghijklmnop";

  // Runs once for the group, in a fixed order: the certificate must exist before the server is
  // started with it, and the tests may begin only once the server has printed its port. An ASSERT
  // that fails here ends the setup early, which is why the teardown tests each handle before using
  // it.
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/brv-smtp-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    const fs::path script =
        test::TestSupportDir() / "smtp_server.py";
    int in[2], out[2];
    // O_CLOEXEC keeps these descriptors out of the server; the copies made on 0 and 1 below are
    // not marked and do pass. Otherwise the server would hold the writing end of its own input and
    // not see it close.
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string(),
                      record = (dir_ / "record.jsonl").string(), py = "/usr/bin/python3",
                      script_s = script.string();
    // The array only points into the strings above, which must live until posix_spawn returns. The
    // null pointer marks the end of the list.
    std::vector<const char*> argv = {
        py.c_str(),   script_s.c_str(), "--cert",       cert.c_str(), "--key",
        key.c_str(),  "--record",       record.c_str(), "--user",     kUser,
        "--password", kPassword,        nullptr};
    ASSERT_EQ(
        posix_spawn(&pid_, py.c_str(), &fa, nullptr, const_cast<char**>(argv.data()), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];  // the server stops when this closes

    // The read waits until the server prints its line. The parent's copy of the writing end is
    // already closed, so a server that dies at once ends the loop, and the line stays short for
    // the assertion below to report.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    ASSERT_EQ(line.rfind("PORT ", 0), 0u) << "server did not start: " << line;
    port_ = line.substr(5);
  }

  static void TearDownTestSuite() {
    // Closing the pipe comes first, since it is the signal to stop; waiting before that would not
    // end. The directory is removed once the server no longer uses it.
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status;
      ::waitpid(pid_, &status, 0);
    }
    fs::remove_all(dir_);
  }

  // Opening the file for writing empties it, so Records() shows only the events of the current
  // test although the relay runs on.
  void SetUp() override { std::ofstream truncate(dir_ / "record.jsonl"); }

  // Builds the settings directly, without the environment. The relay's certificate is made on the
  // spot and no system authority knows it, so it has to be named as CaFile.
  SmtpSettings Settings() const {
    SmtpSettings s;
    s.Email = kUser;
    s.Password = kPassword;
    s.From = "Brimvale <noreply@brimvale.test>";
    s.Host = "127.0.0.1";
    s.Port = port_;
    s.CaFile = (dir_ / "cert.pem").string();
    s.ConnectTimeout = std::chrono::seconds(5);
    s.ConversationTimeout = std::chrono::seconds(10);
    return s;
  }

  // What the relay has recorded so far, one JSON object per event.
  static std::vector<nlohmann::json> Records() {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "record.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Static, because gtest makes a new fixture object for each test while one relay serves them
  // all.
  static inline fs::path dir_;
  static inline pid_t pid_ = -1;
  static inline int stdin_ = -1;
  static inline std::string port_;
};

TEST_F(SmtpRelay, DeliversTheExactMessageAfterAuthPlain) {
  // The first message takes the whole path from the environment to the relay. The second uses
  // Settings() and SendWith, so it can have a body of its own.
  test::ScopedEnv host("SMTP_HOST", ("127.0.0.1:" + port_).c_str());
  test::ScopedEnv ca("SMTP_CA_FILE", (dir_ / "cert.pem").c_str());
  test::ScopedEnv email("SMTP_EMAIL", kUser);
  test::ScopedEnv password("SMTP_PASSWORD", "abcd efgh ijkl mnop");  // blanks go before the login
  test::ScopedEnv from("SMTP_FROM", nullptr);
  test::ScopedEnv base("BASE_URL", "http://127.0.0.1:8080");
  const std::string token(64, 'a');
  Status st = SendVerification("zoé@exemple.fr", "zoe", token);
  ASSERT_TRUE(st.ok()) << st.message();

  // A dot at a line start, bare line feeds and no final line end survive the trip.
  st = SendWith(Settings(), "bob@exemple.fr", "Essai", MailBody{".début\n..deux\nfin", "."});
  ASSERT_TRUE(st.ok()) << st.message();

  std::vector<nlohmann::json> messages;
  for (const auto& r : Records()) {
    // The relay records other steps as well, such as each recipient, so the messages are picked
    // out.
    if (r["event"] == "message") messages.push_back(r);
  }
  ASSERT_EQ(messages.size(), 2u);
  const auto& m = messages[0];
  EXPECT_EQ(m["helo"], "localhost");
  EXPECT_EQ(m["login"], kUser);
  EXPECT_EQ(m["mail_from"], kUser);
  // SMTPUTF8 is needed for the é in the recipient's address, and 8BITMIME for bodies that go out
  // without being encoded.
  EXPECT_EQ(m["mail_options"], nlohmann::json::array({"BODY=8BITMIME", "SMTPUTF8"}));
  EXPECT_EQ(m["rcpt_tos"], nlohmann::json::array({"zoé@exemple.fr"}));
  const std::string link = "http://127.0.0.1:8080/verify?token=" + token;
  const std::string first = Base64Decode(m["data_b64"]);
  EXPECT_EQ(first, ComposeMessage("Brimvale <noreply@brimvale.test>", "zoé@exemple.fr",
                                  VerificationSubject,
                                  MailBody{VerificationHTML("zoe", link),
                                           VerificationText("zoe", link)},
                                  BoundaryOf(first)));
  EXPECT_EQ(BoundaryOf(first).size(), 26u);

  // A dot at a line start and a body without a final line end arrive as sent.
  const std::string second = Base64Decode(messages[1]["data_b64"]);
  EXPECT_EQ(second, ComposeMessage("Brimvale <noreply@brimvale.test>", "bob@exemple.fr", "Essai",
                                   MailBody{".début\n..deux\nfin", "."},
                                   BoundaryOf(second)));
  // These dots were doubled on the way out and the relay removed the extra ones, so the HTML
  // arrives with one and two dots as written.
  EXPECT_NE(second.find("\r\n.début\r\n..deux\r\nfin\r\n--"), std::string::npos);
  // The text body is a single dot, which unstuffed would have ended the message before the HTML
  // part.
  EXPECT_NE(second.find("\r\n.\r\n--"), std::string::npos);
}

TEST_F(SmtpRelay, EachFailedStepNamesItself) {
  struct Case {
    const char* what;
    SmtpSettings settings;
    std::string to, body;
    std::string want;  // exact message, or its start when ending with "*"
  };
  SmtpSettings wrong_password = Settings();
  // This is the right password with its blanks. ReadSmtpSettings removes them, but SendWith uses
  // the password as given, so the login fails.
  wrong_password.Password = "abcd efgh ijkl mnop";
  SmtpSettings untrusted = Settings();
  untrusted.CaFile = "";  // the system's authorities do not know the test certificate
  // The certificate is trusted here and only the name differs, which separates the name check from
  // the trust check of the case before.
  SmtpSettings other_name = Settings();
  other_name.Host = "localhost";  // the certificate names 127.0.0.1 only
  other_name.CaFile = (dir_ / "cert.pem").string();
  SmtpSettings refused_sender = Settings();
  refused_sender.Email = "refuse@brimvale.test";
  SmtpSettings bad_port = Settings();
  // Seven digits, far over 65535: the text is refused as a port.
  bad_port.Port = "4650000";
  // Each step puts its own name before the relay's reply, except the final verdict on the message,
  // which is passed on alone. The relay answers on the values: an unknown recipient, a sender it
  // rejects, or a body holding REFUSE.
  const std::vector<Case> cases = {
      {"login", wrong_password, "a@exemple.fr", "b",
       "erreur auth SMTP: 535 5.7.8 Authentication credentials invalid"},
      {"sender", refused_sender, "a@exemple.fr", "b",
       "erreur MAIL FROM: 550 5.7.1 Expéditeur refusé"},
      {"recipient", Settings(), "inconnu@exemple.fr", "b",
       "erreur RCPT TO: 550 5.1.1 Destinataire inconnu"},
      {"line break", Settings(), "a@exemple.fr\r\nDATA", "b",
       "erreur RCPT TO: l'adresse contient un retour à la ligne (CR ou LF)"},
      {"verdict", Settings(), "a@exemple.fr", "REFUSE", "554 5.6.0 Message refusé"},
      {"untrusted", untrusted, "a@exemple.fr", "b",
       "erreur connexion SMTP: certificat du serveur refusé: *"},
      {"port", bad_port, "a@exemple.fr", "b", "erreur connexion SMTP: port invalide: 4650000"},
  };
  for (const auto& c : cases) {
    Status st = SendWith(c.settings, c.to, "s", MailBody{c.body, c.body});
    ASSERT_FALSE(st.ok()) << c.what;
    if (c.want.back() == '*') {
      // rfind with position 0 tests whether the message starts with the wanted text. The reason
      // that follows comes from the TLS library and is not compared.
      EXPECT_EQ(st.message().rfind(c.want.substr(0, c.want.size() - 1), 0), 0u)
          << c.what << ": " << st.message();
    } else {
      EXPECT_EQ(st.message(), c.want) << c.what;
    }
  }
  // The certificate's name is checked too, whatever address "localhost" resolves to first.
  Status st = SendWith(other_name, "a@exemple.fr", "s", MailBody{"b", "b"});
  EXPECT_EQ(st.message(), "erreur connexion SMTP: certificat du serveur refusé: hostname mismatch");

  // The refused line break never reached the relay, and no refused message was delivered.
  for (const auto& r : Records()) {
    if (r["event"] == "rcpt") {
      EXPECT_EQ(std::string(r["address"]).find_first_of("\r\n"), std::string::npos);
    }
    if (r["event"] == "message") {
      // The body holding REFUSE is recorded because it was sent in full, but it must be marked as
      // not accepted.
      EXPECT_FALSE(r["accepted"]);
    }
  }
}

// Listens on a free loopback port; returns the socket and sets `port`.
int ListenLoopback(std::string& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one; getsockname then tells which. The
  // caller closes the socket.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Once this is called the kernel completes connections on its own, up to the queue's length,
  // even if nobody calls accept.
  EXPECT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = std::to_string(ntohs(addr.sin_port));
  return fd;
}

TEST_F(SmtpRelay, ARelayThatGoesSilentTimesOut) {
  // The TLS handshake completes, then the greeting never comes.
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // The relay's own certificate is used again, so the client accepts this listener and gets past
  // the handshake to the part under test.
  ASSERT_EQ(SSL_CTX_use_certificate_file(ctx, (dir_ / "cert.pem").c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, (dir_ / "key.pem").c_str(), SSL_FILETYPE_PEM), 1);
  SmtpSettings s = Settings();
  // Replaces the port of the real relay in s with that of this silent listener.
  int listener = ListenLoopback(s.Port);
  // SendWith blocks the test's own thread, so the server side of the handshake needs another one.
  std::thread relay([&] {
    int conn = ::accept(listener, nullptr, nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, conn);
    if (SSL_accept(ssl) == 1) {
      char byte;
      SSL_read(ssl, &byte, 1);  // returns when the client gives up and closes
    }
    SSL_free(ssl);
    ::close(conn);
  });
  // Only the conversation is shortened. The connection keeps its 5 seconds, so the limit that runs
  // out is the one for the missing greeting.
  s.ConversationTimeout = std::chrono::milliseconds(300);
  EXPECT_EQ(SendWith(s, "a@exemple.fr", "s", MailBody{"b", "b"}).message(),
            "erreur client SMTP: délai dépassé");
  // The thread ends because the client has closed its side by now. It uses both ctx and listener,
  // so they may be released only after the join.
  relay.join();
  ::close(listener);
  SSL_CTX_free(ctx);
}

TEST(SmtpTimeouts, ASilentPeerEndsTheAttempt) {
  // A listener that never answers: the TCP connection is accepted by the kernel, the TLS
  // handshake never completes.
  SmtpSettings s;
  s.Host = "127.0.0.1";
  int fd = ListenLoopback(s.Port);
  // This limit covers the TLS handshake as well as the TCP connection, and the error is therefore
  // reported as a connection failure.
  s.ConnectTimeout = std::chrono::milliseconds(200);
  Status st = SendWith(s, "a@exemple.fr", "s", MailBody{"b", "b"});
  EXPECT_EQ(st.message(), "erreur connexion SMTP: délai dépassé");

  ::close(fd);  // now nobody listens there
  st = SendWith(s, "a@exemple.fr", "s", MailBody{"b", "b"});
  // Only the start is compared, because the reason after the colon is the system's own text. The
  // port is the one just closed, so the connection fails without waiting for the limit.
  EXPECT_EQ(st.message().rfind(
                "erreur connexion SMTP: connexion à 127.0.0.1:" + s.Port + " impossible: ", 0),
            0u)
      << st.message();
}

}  // namespace
}  // namespace brv
