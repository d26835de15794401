// The handshake as encoded, with the place of its login arguments, and the
// redaction of a refused handshake's error text.
#include "redis/wire/handshake.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kesta::redis {
namespace {

// An argument left empty leaves that part of the config unset, which is not the same as an empty
// string: the "resp2 user" case below passes "" as the password and still expects it to be sent.
Config login(Protocol protocol, std::optional<std::string> user,
             std::optional<std::string> password, std::optional<std::uint8_t> database = {}) {
  Config config;
  config.protocol = protocol;
  config.username = std::move(user);
  config.password = std::move(password);
  config.database = database;
  return config;
}

// Takes the config by value and hands it back, so it can wrap login() inside one row of a case
// table.
Config named(Config config, std::string name) {
  config.name = std::move(name);
  return config;
}

TEST(Handshake, EncodingKeepsTheLoginArguments) {
  struct Case {
    char const* name;
    Config config;
    // Empty when the config holds no password, even if a database is set. Under RESP3 the list
    // also holds what stands before the credentials, so a password alone gives "3", "AUTH",
    // "default", "pw"; under RESP2 it gives just "pw", with no user filled in.
    std::vector<std::string> login;  // arguments after the name, password last
  };
  // The "resp3 user" row puts a line break inside the password, to show that login arguments come
  // back byte for byte although CRLF also ends each protocol line.
  Case const cases[] = {
      {"resp3 bare", login(Protocol::Resp3, {}, {}), {}},
      {"resp3 password", login(Protocol::Resp3, {}, "pw", 3), {"3", "AUTH", "default", "pw"}},
      {"resp3 user", login(Protocol::Resp3, "u", "p\r\nw"), {"3", "AUTH", "u", "p\r\nw"}},
      {"resp2 password", login(Protocol::Resp2, {}, "pw", 0), {"pw"}},
      {"resp2 user", login(Protocol::Resp2, "u", ""), {"u", ""}},
      {"resp2 database only", login(Protocol::Resp2, {}, {}, 9), {}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Handshake const handshake = encode_handshake(c.config);
    std::string wire;
    // Encoding the command list one by one gives the reference: the finished handshake must hold
    // the same bytes in the same order, and as many commands.
    for (auto const& command : handshake_commands(c.config)) command.encode_to(wire);
    EXPECT_EQ(handshake.bytes, wire);
    EXPECT_EQ(handshake.count, handshake_commands(c.config).size());
    // This one stops the case on failure, because the loop below indexes both lists by the
    // expected size.
    ASSERT_EQ(handshake.login.size(), c.login.size());
    for (std::size_t i = 0; i < c.login.size(); ++i) EXPECT_EQ(handshake.login_arg(i), c.login[i]);
    if (!c.login.empty()) {
      // The password field is an index into the login arguments, not the text itself. With "3",
      // "AUTH", "default", "pw" it must be 3, and with "pw" alone it must be 0. Without a login
      // the index says nothing, so it is not checked.
      EXPECT_EQ(handshake.password, c.login.size() - 1);
    }
  }
}

TEST(Handshake, RedactsOnlyTheEchoedPassword) {
  struct Case {
    char const* name;
    Config config;
    // Rows where both strings are equal demand that the message passes through untouched.
    std::string text, expected;
  };
  // Ends with a space, so each row can append the quoted arguments directly, starting with the
  // protocol version.
  std::string const unknown = "ERR unknown command 'HELLO', with args beginning with: ";
  // The rows together require matching by place, not by searching for the password. With user and
  // password both "same", only the second is replaced; with the password "beginning", the same
  // word in the server's sentence stays. A shortened echo counts as well: 'sec' at the password's
  // place is hidden although only part of "secret" is there, and an echo that ends without a
  // closing quote gets none added.
  Case const cases[] = {
      // The server's own words, whatever the password.
      {"wrongpass keeps its words", login(Protocol::Resp3, "u", "invalid"),
       "WRONGPASS invalid username-password pair or user is disabled.",
       "WRONGPASS invalid username-password pair or user is disabled."},
      {"a bare word of the message", login(Protocol::Resp2, {}, "any"),
       "ERR AUTH <password> called without any password configured for the default user.",
       "ERR AUTH <password> called without any password configured for the default user."},
      {"a quoted word alone is not an echo of HELLO", login(Protocol::Resp3, {}, "pw"),
       "ERR 'pw' is wrong", "ERR 'pw' is wrong"},
      // Echoes of the sent arguments.
      {"an echo of HELLO", login(Protocol::Resp3, {}, "secret"),
       unknown + "'3' 'AUTH' 'default' 'secret' ", unknown + "'3' 'AUTH' 'default' '(redacted)' "},
      {"an echo whose password is a word of the message", login(Protocol::Resp3, "u", "beginning"),
       unknown + "'3' 'AUTH' 'u' 'beginning' ", unknown + "'3' 'AUTH' 'u' '(redacted)' "},
      {"a user named as the password", login(Protocol::Resp3, "same", "same"),
       unknown + "'3' 'AUTH' 'same' 'same' ", unknown + "'3' 'AUTH' 'same' '(redacted)' "},
      {"backquotes and commas", login(Protocol::Resp3, {}, "secret"),
       "ERR unknown command `HELLO`, with args beginning with: `3`, `AUTH`, `default`, `secret`, ",
       "ERR unknown command `HELLO`, with args beginning with: `3`, `AUTH`, `default`, "
       "`(redacted)`, "},
      {"cut inside the password", login(Protocol::Resp3, {}, "secret"),
       unknown + "'3' 'AUTH' 'default' 'sec' ", unknown + "'3' 'AUTH' 'default' '(redacted)' "},
      {"cut at the end of the text", login(Protocol::Resp3, {}, "secret"),
       unknown + "'3' 'AUTH' 'default' 'se", unknown + "'3' 'AUTH' 'default' '(redacted)"},
      {"whole at the end of the text", login(Protocol::Resp3, {}, "secret"),
       unknown + "'3' 'AUTH' 'default' 'secret", unknown + "'3' 'AUTH' 'default' '(redacted)"},
      {"cut before the password", login(Protocol::Resp3, "someone", "secret"),
       unknown + "'3' 'AUTH' 'some' ", unknown + "'3' 'AUTH' 'some' "},
      {"line breaks shown as spaces", login(Protocol::Resp3, {}, "a\r\nb"),
       unknown + "'3' 'AUTH' 'default' 'a  b' ", unknown + "'3' 'AUTH' 'default' '(redacted)' "},
      {"a quote inside the password", login(Protocol::Resp3, {}, "it's"),
       unknown + "'3' 'AUTH' 'default' 'it's' ", unknown + "'3' 'AUTH' 'default' '(redacted)' "},
      {"an echo of AUTH user password", login(Protocol::Resp2, "u", "pw"),
       "ERR unknown command 'AUTH', with args beginning with: 'u' 'pw' ",
       "ERR unknown command 'AUTH', with args beginning with: 'u' '(redacted)' "},
      {"an echo of AUTH password", login(Protocol::Resp2, {}, "pw"),
       "ERR unknown command 'AUTH', with args beginning with: 'pw' ",
       "ERR unknown command 'AUTH', with args beginning with: '(redacted)' "},
      {"no password, nothing to hide", login(Protocol::Resp3, {}, {}), unknown + "'3' ",
       unknown + "'3' "},
      // HELLO's SETNAME comes after the password: the password is still the
      // one hidden, and the name stays.
      {"an echo of HELLO with a client name", named(login(Protocol::Resp3, {}, "secret"), "app"),
       unknown + "'3' 'AUTH' 'default' 'secret' 'SETNAME' 'app' ",
       unknown + "'3' 'AUTH' 'default' '(redacted)' 'SETNAME' 'app' "},
      {"cut inside the password before a client name",
       named(login(Protocol::Resp3, {}, "secret"), "app"), unknown + "'3' 'AUTH' 'default' 'sec",
       unknown + "'3' 'AUTH' 'default' '(redacted)"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The redaction is given the handshake encoded from the same config, so the places it looks
    // for are those of the arguments that would really have been sent.
    EXPECT_EQ(redact_handshake_error(encode_handshake(c.config), c.text), c.expected);
  }
}

}  // namespace
}  // namespace kesta::redis

namespace kesta::redis {
namespace {

// CLIENT TRACKING goes last, on the command connections of a client with a
// cache only, and never under RESP2 (conn refuses that pairing anyway).
TEST(Handshake, TrackingOnlyWhereAsked) {
  Config config;
  config.cache = CacheSettings{};
  // Gives the config one more setting besides the cache, so the check for the ending shows that
  // tracking still comes last.
  config.database = 2;
  // An array of three strings, each preceded by its length: 6 for CLIENT, 8 for TRACKING, 2 for
  // ON. As the handshake must end with exactly this, no option may follow ON.
  std::string const tracking = "*3\r\n$6\r\nCLIENT\r\n$8\r\nTRACKING\r\n$2\r\nON\r\n";
  EXPECT_TRUE(encode_handshake(config, true).bytes.ends_with(tracking));
  // The count has to grow together with the bytes: one more command, one more counted. Leaving out
  // the second argument means no tracking, even with a cache configured.
  EXPECT_EQ(encode_handshake(config, true).count, encode_handshake(config).count + 1);
  EXPECT_EQ(encode_handshake(config).bytes.find("TRACKING"), std::string::npos);
  // The cache stays set and tracking is still asked for, so the protocol alone must keep the
  // command out.
  config.protocol = Protocol::Resp2;
  EXPECT_EQ(encode_handshake(config, true).bytes.find("TRACKING"), std::string::npos);
  config.protocol = Protocol::Resp3;
  // With RESP3 back in place, the missing cache is the only reason left for sending no tracking.
  config.cache.reset();
  EXPECT_EQ(encode_handshake(config, true).bytes.find("TRACKING"), std::string::npos);
}

}  // namespace
}  // namespace kesta::redis
