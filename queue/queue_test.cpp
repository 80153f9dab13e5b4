// Tests of the typed queues: hand-over, close, fairness, order of receivers, offer, and a stress.
#include "queue/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/eventually.h"

namespace tend {
namespace {

using namespace std::chrono_literals;

// On a queue without a slot, send() may return only once a receiver has taken the value. The main
// thread first waits until the sender stands in line, so that finding it still blocked means
// something.
TEST(Queue, SendWaitsForReceiver) {
  // A move-only element proves that values are moved, never copied.
  Queue<std::unique_ptr<int>> q;
  // Atomic because it is read while the sender still runs; sent can be a plain bool because it is
  // read only after the join.
  std::atomic<bool> returned{false};
  bool sent = false;
  std::thread sender([&] {
    sent = q.send(std::make_unique<int>(7));
    returned = true;
  });
  ASSERT_TRUE(eventually([&] { return q.waitingSenders() == 1; }));
  EXPECT_FALSE(returned);
  Received<std::unique_ptr<int>> r = q.receive();
  sender.join();
  EXPECT_TRUE(sent);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(*r.value, 7);
}

// The first value fills the slot, so the second send has to stand in line. The sender is joined
// before the second receive, which shows that taking 1 is enough to let 2 in.
TEST(Queue, SecondSendWaitsForTheSlot) {
  Queue<int> q(1);
  EXPECT_TRUE(q.send(1));
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    q.send(2);
    returned = true;
  });
  ASSERT_TRUE(eventually([&] { return q.waitingSenders() == 1; }));
  EXPECT_FALSE(returned);
  EXPECT_EQ(q.receive().value, 1);
  sender.join();
  EXPECT_EQ(q.receive().value, 2);
}

class CloseTest : public testing::TestWithParam<std::size_t> {};

TEST_P(CloseTest, EveryLaterOperationEndsAtOnce) {
  Queue<std::string> q(GetParam());
  q.close();
  // Closing a closed queue must change nothing. The three rounds below then show that receiving
  // from it does not use up the closed state.
  q.close();
  for (int i = 0; i < 3; ++i) {
    Received<std::string> r = q.receive();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "");
    EXPECT_FALSE(q.send("x"));
    EXPECT_FALSE(q.offer("x"));
  }
  // Starts out as the opposite of the expected result, so a select that left it untouched would
  // fail the checks.
  Received<std::string> r{"stale", true};
  bool sent = true;
  EXPECT_EQ(select({onReceive(q, r)}), 0u);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "");
  EXPECT_EQ(select({onSend(q, std::string("x"), sent)}), 0u);
  EXPECT_FALSE(sent);
}

TEST_P(CloseTest, WakesEveryWaiter) {
  Queue<int> q(GetParam());
  Queue<int> idle(0);
  Queue<int> sendTo(GetParam());
  // With one slot, the slot must be full beforehand; otherwise the send below would go through at
  // once and never stand in line.
  if (GetParam() == 1) sendTo.offer(0);
  Received<int> r1{9, true}, r2{9, true}, fromIdle;
  std::size_t index2 = 9, index3 = 9;
  bool sent = true;
  std::thread receiver1([&] { r1 = q.receive(); });
  std::thread receiver2([&] { index2 = select({onReceive(idle, fromIdle), onReceive(q, r2)}); });
  std::thread sender([&] { index3 = select({onSend(sendTo, 1, sent)}); });
  // The two receivers in q's line are the plain receive and the second case of the select. Closing
  // before all three threads wait would test the ready path instead of the wake.
  ASSERT_TRUE(eventually([&] { return q.waitingReceivers() == 2 && sendTo.waitingSenders() == 1; }));
  q.close();
  sendTo.close();
  receiver1.join();
  receiver2.join();
  sender.join();
  EXPECT_FALSE(r1.ok);
  EXPECT_EQ(index2, 1u);
  EXPECT_FALSE(r2.ok);
  // The close of q fired the select's case 1, and its link in idle's line must have gone with it.
  EXPECT_EQ(idle.waitingReceivers(), 0u);
  EXPECT_EQ(index3, 0u);
  EXPECT_FALSE(sent);
}

// Core asserts a capacity of at most one, so 0 and 1 cover both kinds of queue.
INSTANTIATE_TEST_SUITE_P(Capacity, CloseTest, testing::Values(0, 1));

// Closing does not discard a value already in the slot: the first receive still gets 5 with ok
// set, and only the next one reports the close.
TEST(Queue, ValueInSlotOutlivesClose) {
  Queue<int> q(1);
  q.offer(5);
  q.close();
  Received<int> r = q.receive();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, 5);
  EXPECT_FALSE(q.receive().ok);
}

TEST(Queue, OfferNeverWaits) {
  Queue<int> unbuffered(0);
  EXPECT_FALSE(unbuffered.offer(1)) << "nobody waits, no slot";

  Queue<int> slot(1);
  EXPECT_TRUE(slot.offer(1));
  EXPECT_FALSE(slot.offer(2)) << "slot full, nobody waits";
  EXPECT_EQ(slot.receive().value, 1);

  Received<int> r;
  // The queue that refused an offer above accepts one now, because a receiver stands in line to
  // take the value directly.
  std::thread receiver([&] { r = unbuffered.receive(); });
  ASSERT_TRUE(eventually([&] { return unbuffered.waitingReceivers() == 1; }));
  EXPECT_TRUE(unbuffered.offer(3));
  receiver.join();
  EXPECT_EQ(r.value, 3);
}

// Two receivers wait, the first inside a select over two queues; values go in
// order of arrival, and a select woken by another queue is passed over.
TEST(Queue, ReceiversServedInOrderOfArrival) {
  for (bool wakeFirstElsewhere : {false, true}) {
    SCOPED_TRACE(wakeFirstElsewhere ? "first woken by another queue" : "both on one queue");
    Queue<int> q(1);
    Queue<int> other(0);
    Received<int> first, second, fromOther;
    std::size_t firstIndex = 9;
    std::thread a([&] { firstIndex = select({onReceive(other, fromOther), onReceive(q, first)}); });
    // Thread b starts only after a is seen in line, which fixes the order of arrival.
    ASSERT_TRUE(eventually([&] { return q.waitingReceivers() == 1; }));
    std::thread b([&] { second = q.receive(); });
    ASSERT_TRUE(eventually([&] { return q.waitingReceivers() == 2; }));
    if (wakeFirstElsewhere) {
      // This fires case 0 of a's select, which must also leave q's line: the count drops from 2 to
      // 1 and the 20 goes to b, not to a wait that is already over.
      EXPECT_TRUE(other.offer(10));
      a.join();
      EXPECT_EQ(q.waitingReceivers(), 1u) << "the woken select left the other line";
      EXPECT_TRUE(q.offer(20));
      b.join();
      EXPECT_EQ(firstIndex, 0u);
      EXPECT_EQ(fromOther.value, 10);
      EXPECT_EQ(second.value, 20);
      EXPECT_FALSE(first.ok);
    } else {
      EXPECT_TRUE(q.offer(1));
      a.join();
      EXPECT_TRUE(q.offer(2));
      b.join();
      EXPECT_EQ(firstIndex, 1u);
      EXPECT_EQ(first.value, 1);
      EXPECT_EQ(second.value, 2);
    }
  }
}

// With n = 10 000 and p = 1/2 the standard deviation is 50, so 40% lies twenty
// deviations below the mean: a fair choice never fails this, a biased one always does.
TEST(Queue, ChoiceAmongReadyCasesIsFair) {
  struct Row {
    const char* name;
    bool closeSecond;
  };
  // In the second row b is closed, and so ready in every round; it must win no more than its share
  // against a real value.
  for (const Row& row : {Row{"two values", false}, Row{"value and closed queue", true}}) {
    SCOPED_TRACE(row.name);
    Queue<int> a(1), b(1);
    if (row.closeSecond) b.close();
    constexpr int kTrials = 10000;
    int takenA = 0;
    for (int i = 0; i < kTrials; ++i) {
      a.offer(1);
      if (!row.closeSecond) b.offer(2);
      Received<int> ra, rb;
      if (select({onReceive(a, ra), onReceive(b, rb)}) == 0) {
        ++takenA;
        // Empties the queue that was not chosen, so that each round starts with both slots empty.
        if (!row.closeSecond) b.receive();
      } else {
        a.receive();
      }
    }
    // Both counts must reach 4000, so takenA has to lie between 4000 and 6000.
    EXPECT_GE(takenA, kTrials * 4 / 10);
    EXPECT_GE(kTrials - takenA, kTrials * 4 / 10);
  }
}

// A hand-over that must be given up when a stop queue closes.
TEST(Queue, SelectGivesUpHandOverWhenStopCloses) {
  Queue<std::string> events(0);
  Queue<int> stop(0);
  Received<int> stopped{1, true};
  std::size_t index = 9;
  std::thread stage([&] { index = select({onSend(events, std::string("event")), onReceive(stop, stopped)}); });
  // One blocked select stands in two lines at once, as a sender in one and a receiver in the
  // other.
  ASSERT_TRUE(eventually([&] { return events.waitingSenders() == 1 && stop.waitingReceivers() == 1; }));
  stop.close();
  stage.join();
  EXPECT_EQ(index, 1u);
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(events.waitingSenders(), 0u);
  EXPECT_FALSE(events.offer("probe")) << "nobody receives, so the event was withdrawn";
}

// Senders and receivers of every kind over an unbuffered queue and a one-slot
// queue; every value sent is received exactly once.
TEST(Queue, StressLosesAndDuplicatesNothing) {
  constexpr int kSenders = 4;
  constexpr int kReceivers = 4;
  constexpr int kPerSender = 10000;
  Queue<std::string> a(0), b(1);

  // Each thread appends only to its own list, and the lists are read after the joins, so they need
  // no lock.
  std::vector<std::vector<std::string>> sentBy(kSenders);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        std::string v = std::to_string(s) + ":" + std::to_string(i);
        bool sent = false;
        switch (i % 4) {
          case 0:
            sent = a.send(v);
            break;
          case 1:
            sent = b.send(v);
            break;
          case 2: {
            bool sentA = false, sentB = false;
            // Only the flag of the case that fired tells whether the value went.
            sent = select({onSend(a, v, sentA), onSend(b, v, sentB)}) == 0 ? sentA : sentB;
            break;
          }
          default:
            // Offers alternate between the queues: i = 3 goes to a, i = 7 to b. An offer may be
            // refused, and such a value is not recorded as sent.
            sent = (i % 8 == 3 ? a : b).offer(v);
        }
        if (sent) sentBy[s].push_back(std::move(v));
      }
    });
  }

  // One receiver serves only a and one only b, so that plain sends always
  // find somebody; the others wait on both at once.
  std::vector<std::vector<std::string>> receivedBy(kReceivers);
  std::vector<std::thread> receivers;
  for (int r = 0; r < kReceivers; ++r) {
    receivers.emplace_back([&, r] {
      // Receiver 0 serves only a, receiver 1 only b, and 2 and 3 serve both until one closes, then
      // go on with plain receives from the other.
      bool openA = r != 1, openB = r != 0;
      while (openA || openB) {
        Received<std::string> got;
        if (openA && openB) {
          Received<std::string> fromA, fromB;
          const bool isA = select({onReceive(a, fromA), onReceive(b, fromB)}) == 0;
          got = std::move(isA ? fromA : fromB);
          if (!got.ok) (isA ? openA : openB) = false;
        } else if (openA) {
          got = a.receive();
          openA = got.ok;
        } else {
          got = b.receive();
          openB = got.ok;
        }
        if (got.ok) receivedBy[r].push_back(std::move(got.value));
      }
    });
  }

  // The order matters: senders need live receivers to finish, closing earlier could make their
  // sends fail, and the receivers leave their loops only once the queues are closed.
  for (auto& t : senders) t.join();
  a.close();
  b.close();
  for (auto& t : receivers) t.join();

  // Every value is unique, such as "2:17", so its balance is -1 for sent and +1 for received: 0 is
  // right, -1 is a loss, +1 a duplicate.
  std::map<std::string, int> count;
  for (const auto& list : sentBy)
    for (const auto& v : list) --count[v];
  for (const auto& list : receivedBy)
    for (const auto& v : list) ++count[v];
  std::size_t sentTotal = 0;
  for (const auto& list : sentBy) sentTotal += list.size();
  // Guards against passing with hardly any traffic. Three quarters of the 40000 attempts are sends
  // that wait, so about 30000 should go through even if every offer is refused.
  EXPECT_GT(sentTotal, std::size_t{kSenders * kPerSender / 2});
  for (const auto& [value, balance] : count) {
    EXPECT_EQ(balance, 0) << value << (balance > 0 ? " received more often than sent" : " lost");
  }
  EXPECT_EQ(a.waitingReceivers() + a.waitingSenders() + b.waitingReceivers() + b.waitingSenders(), 0u);
}

}  // namespace
}  // namespace tend
