// The control socket of a running edge, spoken to as an operator's client
// would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "e2e_util.h"
#include "noise/keys.h"

namespace bm::e2e {
namespace {

std::string HexOf(const std::string& b64) {
  auto k = NoisePublicKey::FromBase64(b64);
  return k.ok() ? k->ToHex() : "";
}

// The value of `key` in the section of the peer with public key `pub_hex`.
std::string PeerValue(const std::string& reply, const std::string& pub_hex,
                      const std::string& key) {
  bool in = false;
  for (const auto& [k, v] : ParseKV(reply)) {
    if (k == "public_key")
      in = v == pub_hex;
    else if (in && k == key)
      return v;
  }
  return "";
}

TEST(UapiClient, ReadsAndChangesARunningEdge) {
  BM_E2E_REQUIRE_NETNS();
  LineNetwork net("uc");
  ASSERT_TRUE(net.Start());
  ASSERT_TRUE(PingUntil(net.ns(0), OverlayIP(3), 20));

  Edge& b = net.edge(1);
  std::string reply = b.Request("get=1\n\n");
  ASSERT_GE(reply.size(), 10u);
  EXPECT_EQ(reply.substr(reply.size() - 9), "errno=0\n\n") << reply;
  auto priv = NoisePrivateKey::FromBase64(net.spec(1).key.priv);
  ASSERT_TRUE(priv.ok());
  EXPECT_NE(reply.find("private_key=" + priv->ToHex() + "\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("listen_port=3000\n"), std::string::npos) << reply;

  std::string a_hex = HexOf(net.spec(0).key.pub), c_hex = HexOf(net.spec(2).key.pub);
  EXPECT_EQ(PeerValue(reply, a_hex, "endpoint"), std::string(LineNetwork::kA) + ":3000") << reply;
  EXPECT_EQ(PeerValue(reply, c_hex, "endpoint"), std::string(LineNetwork::kC) + ":3000") << reply;
  for (const auto& hex : {a_hex, c_hex}) {
    EXPECT_NE(PeerValue(reply, hex, "last_handshake_time_sec"), "0") << reply;
    EXPECT_NE(PeerValue(reply, hex, "tx_bytes"), "0") << reply;
    EXPECT_NE(PeerValue(reply, hex, "rx_bytes"), "0") << reply;
    EXPECT_EQ(PeerValue(reply, hex, "protocol_version"), "1") << reply;
  }

  // Change the listen port of C and tell B where C now is.
  EXPECT_EQ(net.edge(2).Request("set=1\nlisten_port=3100\n\n"), "errno=0\n\n");
  EXPECT_NE(net.edge(2).Request("get=1\n\n").find("listen_port=3100\n"), std::string::npos);
  EXPECT_EQ(b.Request("set=1\npublic_key=" + c_hex + "\nendpoint=" + LineNetwork::kC + ":3100\n\n"),
            "errno=0\n\n");
  EXPECT_EQ(PeerValue(b.Request("get=1\n\n"), c_hex, "endpoint"),
            std::string(LineNetwork::kC) + ":3100");
  EXPECT_TRUE(PingUntil(net.ns(0), OverlayIP(3), 20)) << net.edge(1).proc().Log();

  // Malformed requests get their codes and the node goes on.
  struct Case {
    std::string req, reply;
  };
  const Case cases[] = {
      {"get=1\nx", "errno=-22\n\n"},
      {"set=1\nlisten_port=70000\n\n", "errno=-22\n\n"},
      {"set=1\npublic_key=" + std::string(64, 'a') + "\n\n", "errno=-55\n\n"},
      {"set=1\nlisten_port\n\n", "errno=-71\n\n"},
      {"set=1\npublic_key=" + a_hex + "\npreshared_key=" + net.spec(0).key.pub + "\n\n",
       "errno=-71\n\n"},
      {"set=1\nreplace_peers=yes\n\n", "errno=-22\n\n"},
      {"set=1\npublic_key=" + a_hex + "\nprotocol_version=2\n\n", "errno=-22\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(b.Request(c.req), c.reply) << c.req;
  // B's own key with remove=true removes nothing.
  auto b_pub = NoisePrivateKey::FromBase64(net.spec(1).key.priv)->PublicKey().ToHex();
  EXPECT_EQ(b.Request("set=1\npublic_key=" + b_pub + "\nremove=true\n\n"), "errno=0\n\n");
  EXPECT_NE(PeerValue(b.Request("get=1\n\n"), a_hex, "protocol_version"), "");
  EXPECT_TRUE(b.proc().Running());

  // Deleting the socket file stops the node.
  ASSERT_EQ(unlink(b.UapiPath().c_str()), 0);
  EXPECT_EQ(b.proc().Wait(20), 0) << b.proc().Log();
  EXPECT_NE(b.proc().Log().find("Shutting down"), std::string::npos);
}

}  // namespace
}  // namespace bm::e2e
