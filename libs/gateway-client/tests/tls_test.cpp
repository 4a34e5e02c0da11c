// TLS trust against the loopback test gateway: pins, system roots and the certificate policy.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <base/encoding.hpp>

#include "gateway_client/tls.hpp"
#include "support.hpp"

namespace gateway_client::testing {
namespace {

using test_gateway::Reply;
using test_gateway::TestGateway;

// Returns the pin by value, so a test can flip a bit in its own copy to get a pin that differs
// from the gateway's certificate.
session::Sha256Pin pin_of(const TestGateway& gateway) {
  auto pin = tls_trust(gateway.certificate_sha256_hex());
  EXPECT_TRUE(pin && *pin);
  return **pin;
}

// Stores the evidence of each evaluation, then gives the same fixed verdict every time.
class RecordingPolicy : public TlsCertificatePolicy {
 public:
  // Without a refusal text the policy accepts every certificate.
  explicit RecordingPolicy(std::optional<std::string> refusal = std::nullopt) : refusal_(std::move(refusal)) {}

  base::Awaitable<std::expected<void, std::string>> evaluate(TlsEvidence evidence) override {
    {
      // The coroutine runs on a runtime thread while the test reads from its own, hence the lock.
      // The block releases it before the verdict is returned, and the evidence is stored first, so
      // refused connections are recorded too.
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(evidence));
    }
    if (refusal_) co_return std::unexpected(*refusal_);
    co_return std::expected<void, std::string>{};
  }

  // Hands out a copy made under the lock, so the caller can index into it while evaluations go on.
  std::vector<TlsEvidence> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::optional<std::string> refusal_;
  // Mutable so that the const reader can lock it.
  mutable std::mutex mutex_;
  std::vector<TlsEvidence> seen_;
};

// The gateway's certificate is not among the default roots, as the system roots test shows, so
// this connection succeeds only because a matching pin takes the place of the chain check.
TEST(TlsPin, AMatchingPinAloneDecides) {
  Runtime runtime;
  TestGateway gateway({.tls = true});
  gateway.reply("echo", Reply::ok(json{{"over", "tls"}}));
  auto config = fast_config(gateway.url());
  config.tls_fingerprint = pin_of(gateway);
  auto session = runtime.run(connect(std::move(config)));
  ASSERT_TRUE(session) << session.error();
  // A request and its reply show that the session works over TLS after the handshake, not just
  // that connect returned.
  auto echo = runtime.run(session->request("echo", json::object()));
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_EQ(*echo, json({{"over", "tls"}}));
}

TEST(TlsPin, AnyOtherCertificateIsRefused) {
  Runtime runtime;
  TestGateway gateway({.tls = true});
  for (std::size_t byte : {std::size_t{0}, std::size_t{31}}) {
    auto config = fast_config(gateway.url());
    auto pin = pin_of(gateway);
    // One flipped bit in the first or the last byte must be enough for a refusal.
    pin[byte] ^= 0x80;
    config.tls_fingerprint = pin;
    auto session = runtime.run(connect(std::move(config)));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind(), ClientError::Kind::Tls);
    const std::string text = session.error().to_string();
    EXPECT_TRUE(text.starts_with("Gateway TLS connection failed: ")) << text;
    // Searched for rather than compared whole, as the TLS library may put words of its own around
    // the verifier's text.
    EXPECT_NE(text.find("Gateway TLS certificate fingerprint mismatch"), std::string::npos) << text;
  }
  // The refusal comes during the handshake, so no connect request, with whatever credentials it
  // might carry, reached the gateway in either round.
  EXPECT_TRUE(gateway.connect_attempts().empty());
}

// Points OpenSSL's default trust store at one file for the life of the guard.
class TrustStoreFile {
 public:
  explicit TrustStoreFile(const std::string& pem) {
    // The process id keeps test processes that run side by side from overwriting each other's
    // file.
    path_ = ::testing::TempDir() + "gateway-client-roots-" + std::to_string(::getpid()) + ".pem";
    // The temporary stream closes at the end of this statement, so the PEM text is on disk before
    // the variable points to it.
    std::ofstream(path_) << pem;
    ::setenv("SSL_CERT_FILE", path_.c_str(), 1);
  }
  // The variable goes first, so it does not name a file that is already deleted.
  ~TrustStoreFile() {
    ::unsetenv("SSL_CERT_FILE");
    std::remove(path_.c_str());
  }

 private:
  std::string path_;
};

TEST(TlsSystemRoots, VerifyTheChainAndTheHostName) {
  Runtime runtime;
  TestGateway gateway({.tls = true});
  {
    // Must run before the guard below exists: with the default roots alone the test certificate
    // has no trusted issuer.
    auto refused = runtime.run(connect(fast_config(gateway.url())));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ClientError::Kind::Tls) << refused.error();
    EXPECT_NE(refused.error().to_string().find("certificate verify failed"), std::string::npos) << refused.error();
  }
  // The same process is refused before this line and accepted after it, so the client has to read
  // the default roots anew for a connection rather than keep an earlier set.
  TrustStoreFile trusted(gateway.certificate_pem());
  // A DNS name and an IP literal are matched against different kinds of certificate names, so both
  // are tried.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto session = runtime.run(connect(fast_config("wss://" + host + ":" + std::to_string(gateway.port()))));
    EXPECT_TRUE(session) << session.error();
  }
}

TEST(TlsPolicy, SeesTheEvidenceAndAlonePassesJudgement) {
  Runtime runtime;
  TestGateway gateway({.tls = true});
  auto policy = std::make_shared<RecordingPolicy>();
  auto config = fast_config(gateway.url());
  config.certificate_policy = policy;
  // This pin would refuse the connection if it were consulted; success shows that the policy
  // decides alone.
  auto wrong_pin = pin_of(gateway);
  wrong_pin[0] ^= 1;
  config.tls_fingerprint = wrong_pin;  // plays no part beside a policy
  auto session = runtime.run(connect(std::move(config)));
  ASSERT_TRUE(session) << session.error();
  const auto seen = policy->seen();
  // One connection asks the policy once.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].host, "127.0.0.1");
  EXPECT_EQ(seen[0].port, gateway.port());
  EXPECT_EQ(seen[0].peer_address.to_string(), "127.0.0.1");
  EXPECT_EQ(seen[0].peer_port, gateway.port());
  ASSERT_FALSE(seen[0].chain.empty());
  // The chain starts with the server's own certificate in DER form, so its hash equals the
  // fingerprint the gateway reports.
  EXPECT_EQ(base::sha256_hex(base::ByteView(seen[0].chain[0])), gateway.certificate_sha256_hex());
}

class ThrowingPolicy : public TlsCertificatePolicy {
 public:
  base::Awaitable<std::expected<void, std::string>> evaluate(TlsEvidence) override {
    throw std::runtime_error("policy store unreadable");
    // Never reached, but it makes the function a coroutine: the exception then surfaces where the
    // result is awaited. Without it, the throw would leave the call to evaluate() itself.
    co_return std::expected<void, std::string>{};
  }
};

TEST(TlsPolicy, ARefusalIsATlsFailureWithThePolicysText) {
  Runtime runtime;
  TestGateway gateway({.tls = true});
  // A returned refusal and a thrown exception end the same way: the policy's text, or the
  // exception's what(), follows the common prefix.
  const std::vector<std::pair<std::shared_ptr<TlsCertificatePolicy>, std::string>> table{
      {std::make_shared<RecordingPolicy>("untrusted issuer"), "Gateway TLS connection failed: untrusted issuer"},
      {std::make_shared<ThrowingPolicy>(), "Gateway TLS connection failed: policy store unreadable"},
  };
  for (const auto& [policy, expected] : table) {
    auto config = fast_config(gateway.url());
    config.certificate_policy = policy;
    auto session = runtime.run(connect(std::move(config)));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().to_string(), expected);
  }
  // Neither policy let the client get as far as its connect request.
  EXPECT_TRUE(gateway.connect_attempts().empty());
}

TEST(TlsPolicy, SeesAnIpv6HostWithoutBrackets) {
  Runtime runtime;
  TestGateway gateway({.tls = true, .ipv6 = true});
  auto policy = std::make_shared<RecordingPolicy>();
  auto config = fast_config(gateway.url());
  config.certificate_policy = policy;
  auto session = runtime.run(connect(std::move(config)));
  ASSERT_TRUE(session) << session.error();
  ASSERT_EQ(policy->seen().size(), 1u);
  // A URL needs brackets around an IPv6 literal; the policy gets the bare address, ready to
  // compare with a name or an address.
  EXPECT_EQ(policy->seen()[0].host, "::1");
  EXPECT_EQ(policy->seen()[0].port, gateway.port());
}

TEST(TlsPolicy, NeedsATlsUrl) {
  Runtime runtime;
  // Default options, so the gateway speaks plain WebSocket and its URL is not wss.
  TestGateway gateway;
  auto config = fast_config(gateway.url());
  config.certificate_policy = std::make_shared<RecordingPolicy>();
  auto session = runtime.run(connect(std::move(config)));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().to_string(), "invalid Gateway URL: Gateway TLS certificate policy requires a wss:// URL");
  // Stricter than counting connect requests: the configuration is rejected before the client even
  // opens a TCP connection.
  EXPECT_TRUE(gateway.connections().empty());
}

// Accepts one TCP connection on loopback and resets it at once, before a byte of TLS.
class ResettingListener {
 public:
  ResettingListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // The port stays zero, so the kernel picks a free one; getsockname reads it back below.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening starts before the thread does, so a client may connect as soon as the constructor
    // returns and waits in the queue until accept takes it.
    EXPECT_EQ(::listen(listener_, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      const int accepted = ::accept(listener_, nullptr, nullptr);
      // The way out when no client came and the destructor shut the listener down.
      if (accepted < 0) return;
      // Lingering for zero seconds makes close send a reset instead of an orderly end of stream.
      const linger reset{1, 0};
      ::setsockopt(accepted, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(accepted);
    });
  }
  // The order matters: shutdown wakes a thread still blocked in accept, join waits for it, and
  // only then is the descriptor closed, so its number cannot be reused while the thread holds it.
  ~ResettingListener() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "wss://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Only what the TLS layer itself refuses is a TLS failure; a connection that breaks during the handshake is a
// connection failure.
TEST(TlsHandshakeFailures, AreSortedByWhatFailed) {
  Runtime runtime;
  {
    SCOPED_TRACE("reset by the peer");
    ResettingListener listener;
    auto refused = runtime.run(connect(fast_config(listener.url())));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ClientError::Kind::Connect) << refused.error();
    EXPECT_TRUE(refused.error().to_string().starts_with("Gateway connection failed: ")) << refused.error();
  }
  {
    SCOPED_TRACE("stream ended early");
    // The peer ends the stream in the middle of the handshake; like a reset, that says nothing
    // about trust and counts as a connection failure.
    TestGateway gateway({.tls = true, .raw = test_gateway::RawMode::Close});
    auto refused = runtime.run(connect(fast_config(gateway.url())));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ClientError::Kind::Connect) << refused.error();
  }
  {
    SCOPED_TRACE("not TLS at all");
    // Here bytes do arrive, and the TLS layer itself rejects them, so the kind is Tls although no
    // certificate was judged.
    TestGateway gateway({.tls = true, .raw = test_gateway::RawMode::Garbage});
    auto refused = runtime.run(connect(fast_config(gateway.url())));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ClientError::Kind::Tls) << refused.error();
    EXPECT_TRUE(refused.error().to_string().starts_with("Gateway TLS connection failed: ")) << refused.error();
  }
}

}  // namespace
}  // namespace gateway_client::testing
