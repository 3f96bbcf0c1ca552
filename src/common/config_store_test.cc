/*
 * Checks the store from both sides: what readers see while records are replaced, and what reaches
 * the disk. Edge() supplies a small starting record, and an empty path gives a store without a
 * file. The saving tests then vary the path and SaveNewPeers, since both are needed before
 * anything is written.
 */
#include "common/config_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

namespace bm {
namespace {

NodeConfig Edge(uint8_t ttl) {
  NodeConfig c;
  c.edge.NodeID = 7;
  c.edge.DefaultTTL = ttl;
  c.edge.Peers.push_back(PeerInfo{.NodeID = 2, .PubKey = "k2", .EndPoint = "192.0.2.2:3000"});
  return c;
}

TEST(ConfigStore, SnapshotsNeverChange) {
  ConfigStore store(Edge(200), "");
  ConfigStore::Snapshot before = store.Get();
  EXPECT_TRUE(store.Update([](NodeConfig& c) {
    c.edge.DefaultTTL = 5;
    c.edge.Peers.push_back(PeerInfo{.NodeID = 3, .PubKey = "k3"});
    return true;
  }));
  EXPECT_EQ(before->edge.DefaultTTL, 200);
  EXPECT_EQ(before->edge.Peers.size(), 1u);
  ConfigStore::Snapshot after = store.Get();
  EXPECT_EQ(after->edge.DefaultTTL, 5);
  EXPECT_EQ(after->edge.Peers.size(), 2u);
  EXPECT_EQ(after->edge.NodeID, 7u);  // the rest is carried over
}

TEST(ConfigStore, DeclinedEditPublishesNothing) {
  ConfigStore store(Edge(200), "");
  ConfigStore::Snapshot before = store.Get();
  EXPECT_FALSE(store.Update([](NodeConfig& c) {
    c.edge.DefaultTTL = 1;  // changed on the copy, then declined
    return false;
  }));
  // This compares the pointers, not the contents: a declined edit must leave the very same record
  // published, not an equal copy of it.
  EXPECT_EQ(store.Get(), before);
  EXPECT_EQ(store.Get()->edge.DefaultTTL, 200);
}

TEST(ConfigStore, ConcurrentUpdatesAreNotLost) {
  ConfigStore store(Edge(0), "");
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; i++) {
        store.Update([](NodeConfig& c) {
          // The size is read before the push, so the entry landing at index k gets NodeID k. Two
          // threads editing the same base would give a repeated number or a lost entry.
          c.edge.Peers.push_back(PeerInfo{.NodeID = static_cast<Vertex>(c.edge.Peers.size())});
          return true;
        });
        // A reader's snapshot is whole: every entry is in its place.
        ConfigStore::Snapshot s = store.Get();
        // Index 0 is skipped because it holds the peer from Edge(), whose NodeID is 2.
        for (size_t k = 1; k < s->edge.Peers.size(); k++) ASSERT_EQ(s->edge.Peers[k].NodeID, k);
      }
    });
  }
  for (auto& t : ts) t.join();
  // One initial peer and 4 * 50 added ones make 201.
  EXPECT_EQ(store.Get()->edge.Peers.size(), 1u + kThreads * kEach);
}

TEST(ConfigStore, SavesOnlyAnEdgeFileThatAsksForIt) {
  char tmpl[] = "/tmp/bm_config_store_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir(tmpl);
  struct Case {
    const char* name;
    bool with_path;
    bool save_new_peers;
    bool written;
  } cases[] = {
      {"asked", true, true, true},
      {"not-asked", true, false, false},
      {"no-file", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / c.name).string();
    NodeConfig cfg = Edge(100);
    cfg.edge.DynamicRoute.SaveNewPeers = c.save_new_peers;
    ConfigStore store(cfg, c.with_path ? path : "");
    // The peer is added after construction, so the file read back below must show the running
    // record and not the one the store began with.
    ASSERT_TRUE(store.Update([](NodeConfig& n) {
      n.edge.Peers.push_back(PeerInfo{.NodeID = 9, .PubKey = "k9"});
      return true;
    }));
    ASSERT_TRUE(store.Save().ok());
    ASSERT_EQ(std::filesystem::exists(path), c.written);
    if (c.written) {
      EdgeConfig back;
      ASSERT_TRUE(ReadYaml(path, &back).ok());
      EXPECT_EQ(back, store.Get()->edge);
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(ConfigStore, SaveReportsAWriteError) {
  NodeConfig cfg = Edge(100);
  cfg.edge.DynamicRoute.SaveNewPeers = true;
  // The parent directory does not exist, so the file cannot be created there.
  ConfigStore store(cfg, "/nonexistent-dir-of-bm-test/edge.yaml");
  EXPECT_FALSE(store.Save().ok());
}

}  // namespace
}  // namespace bm
