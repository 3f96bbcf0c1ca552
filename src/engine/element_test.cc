#include "engine/element.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace bm {
namespace {

// Elements returned as a batch (more than one chunk of them, one without
// a buffer) come back cleared, and every buffer goes back to the pool: the
// next elements reuse exactly the same ones instead of allocating.
TEST(Pools, OutboundBatchReturnsElementsAndBuffers) {
  Pools pools;
  const size_t n = 70;
  std::vector<QueueOutboundElement*> batch;
  std::set<QueueOutboundElement*> elems;
  std::set<MessageBuffer*> bufs;
  for (size_t i = 0; i < n; i++) {
    QueueOutboundElement* e = pools.NewOutboundElement();
    e->packet = e->buffer->data;
    e->packet_len = 100;
    e->Type = 4;
    e->TTL = 200;
    e->nonce = i;
    batch.push_back(e);
    elems.insert(e);
    bufs.insert(e->buffer);
  }
  // One buffer went elsewhere before the batch came back.
  pools.PutMessageBuffer(batch[3]->buffer);
  batch[3]->buffer = nullptr;
  pools.PutOutboundElements(batch.data(), batch.size());

  std::set<QueueOutboundElement*> elems2;
  std::set<MessageBuffer*> bufs2;
  for (size_t i = 0; i < n; i++) {
    QueueOutboundElement* e = pools.NewOutboundElement();
    EXPECT_EQ(e->packet, nullptr);
    EXPECT_EQ(e->packet_len, 0u);
    EXPECT_EQ(e->Type, 0);
    EXPECT_EQ(e->TTL, 0);
    EXPECT_EQ(e->nonce, 0u);
    EXPECT_EQ(e->peer, nullptr);
    EXPECT_FALSE(e->keypair);
    elems2.insert(e);
    bufs2.insert(e->buffer);
    batch[i] = e;
  }
  EXPECT_EQ(elems2, elems);
  EXPECT_EQ(bufs2, bufs);
  pools.PutOutboundElements(batch.data(), batch.size());
  pools.PutOutboundElements(batch.data(), 0);  // nothing to return
}

}  // namespace
}  // namespace bm
