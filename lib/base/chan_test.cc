/*
 * Checks a typed channel that passes values between threads, used directly and through Select,
 * under buffering, closing, context end and contention. A Recv has three outcomes that the checks
 * keep apart: a failed Result means the context ended, a good Result with an empty optional means
 * the channel is closed and drained, and otherwise there is a value. Helper threads are jthreads,
 * whose destructors join, and what such a thread writes is checked after it has been joined.
 */
#include "lib/base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velnor::base {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, UnbufferedSendNeedsAReceiver) {
  Chan<int> ch;
  EXPECT_FALSE(ch.TrySend(1));
  EXPECT_FALSE(ch.TryRecv());
  auto [ctx, cancel] = WithTimeout(Background(), 10ms);
  Status s = ch.Send(ctx, 1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), kDeadlineExceeded);
  EXPECT_FALSE(ch.TryRecv()) << "a send that failed must leave nothing behind";
}

TEST(ChanTest, UnbufferedSendReturnsOnlyOnceTaken) {
  for (int round = 0; round < 100; ++round) {
    // A fresh channel and context each round give the handoff and the cancel below 100 chances to
    // interleave differently.
    Chan<int> ch;
    auto [rctx, rcancel] = WithCancel(Background());
    Result<std::optional<int>> got;
    std::jthread receiver([&] { got = ch.Recv(rctx); });
    ASSERT_TRUE(ch.Send(Background(), round));
    // The value was handed over: cancelling the receiver now cannot turn it into an error.
    rcancel();
    receiver.join();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, round);
  }
}

TEST(ChanTest, BufferedKeepsOrderAndRefillsFromBlockedSender) {
  Chan<int> ch(3);
  EXPECT_EQ(ch.Cap(), 3u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_TRUE(ch.TrySend(3));
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.Len(), 3u);
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.TryRecv(), 3);
  EXPECT_FALSE(ch.TryRecv());

  Chan<int> small(2);
  std::jthread sender([&] {
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(small.Send(Background(), i));
    small.Close();
  });
  for (int want = 0;; ++want) {
    auto got = small.Recv(Background());
    ASSERT_TRUE(got);
    // An empty optional comes only after the close and once the buffer is drained, so want must
    // have reached 500: values 0 to 499 arrived before it.
    if (!*got) {
      EXPECT_EQ(want, 500);
      break;
    }
    ASSERT_EQ(**got, want);
  }
}

TEST(ChanTest, CloseDrainsBufferThenBroadcasts) {
  Chan<int> ch(4);
  ASSERT_TRUE(ch.TrySend(7));
  ASSERT_TRUE(ch.TrySend(8));
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close()) << "a second close is a no-op";
  EXPECT_TRUE(ch.Closed());
  EXPECT_EQ(*ch.Recv(Background()), 7);
  EXPECT_EQ(ch.TryRecv(), 8);
  // Being closed is a state and not a message: receiving it does not use it up, so repeated calls
  // must give the same answer.
  for (int i = 0; i < 3; ++i) {
    auto got = ch.Recv(Background());
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
  }
}

TEST(ChanTest, CloseWakesEveryBlockedReceiver) {
  for (size_t cap : {0u, 3u}) {
    Chan<std::string> ch(cap);
    constexpr int kReceivers = 8;
    std::atomic<int> closed_seen{0}, entered{0};
    {
      std::vector<std::jthread> receivers;
      for (int i = 0; i < kReceivers; ++i) {
        receivers.emplace_back([&] {
          // Counted before Recv, so the wait below proves that each thread has started, not that
          // it is already blocked. A receiver that arrives after the close must see it as well.
          entered++;
          auto got = ch.Recv(Background());
          if (got && !*got) closed_seen++;
        });
      }
      while (entered < kReceivers) std::this_thread::yield();
      ch.Close();
    }
    EXPECT_EQ(closed_seen.load(), kReceivers);
  }
}

TEST(ChanTest, SendOnClosedIsAnError) {
  Chan<int> ch(1);
  ch.Close();
  Status s = ch.Send(Background(), 1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), kChanClosed);
  EXPECT_EQ(s.error().Message(), "send on closed channel");
  EXPECT_FALSE(ch.TrySend(1));

  // A sender blocked on a full channel learns of the close too.
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  Status blocked;
  std::jthread sender([&] { blocked = full.Send(Background(), 2); });
  std::this_thread::sleep_for(5ms);  // not needed for correctness: either order must work
  full.Close();
  sender.join();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), kChanClosed);
  EXPECT_EQ(full.TryRecv(), 1);
  EXPECT_FALSE(full.TryRecv());
}

TEST(ChanTest, ContextEndsBlockedSendAndRecv) {
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  auto [ctx, cancel] = WithCancel(Background());
  Status sent;
  std::jthread sender([&, &ctx = ctx] { sent = full.Send(ctx, 2); });
  Chan<int> empty;
  Result<std::optional<int>> got;
  std::jthread receiver([&, &ctx = ctx] { got = empty.Recv(ctx); });
  // One cancel has to end both calls. It may come before either thread has entered its call, and
  // the result must be the same.
  cancel();
  sender.join();
  receiver.join();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), kCanceled);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kCanceled);
  // The cancelled send delivered nothing.
  EXPECT_EQ(full.TryRecv(), 1);
  EXPECT_FALSE(full.TryRecv());
}

TEST(ChanTest, EndedContextWinsOverAReadyChannel) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Chan<int> ch(1);
  // A value is waiting, so Recv could succeed; the ended context must still come first.
  ASSERT_TRUE(ch.TrySend(1));
  auto got = ch.Recv(ctx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kCanceled);
  EXPECT_FALSE(ch.Send(ctx, 2));
  // Still one: the failed Recv did not take the value and the failed Send added none.
  EXPECT_EQ(ch.Len(), 1u);
}

TEST(ChanTest, MoveOnlyValues) {
  Chan<std::unique_ptr<int>> ch(1);
  auto p = std::make_unique<int>(5);
  ASSERT_TRUE(ch.TrySend(std::move(p)));
  EXPECT_EQ(p, nullptr);
  auto q = std::make_unique<int>(6);
  EXPECT_FALSE(ch.TrySend(std::move(q)));
  ASSERT_NE(q, nullptr) << "a failed TrySend must not consume the value";
  std::jthread sender([&] { ASSERT_TRUE(ch.Send(Background(), std::move(q))); });
  auto a = ch.Recv(Background());
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(***a, 5);
  int seen = 0;
  // The 6 may still be with the blocked sender or already in the slot; Select must deliver it in
  // either case.
  auto r = Select(Background(), {RecvCase(ch, [&](std::optional<std::unique_ptr<int>> v) {
                    ASSERT_TRUE(v);
                    seen = **v;
                  })});
  ASSERT_TRUE(r);
  EXPECT_EQ(seen, 6);
}

TEST(SelectTest, RunsTheReadyCase) {
  Chan<int> a, b(1);
  ASSERT_TRUE(b.TrySend(42));
  int from_a = 0, from_b = 0;
  auto r = Select(Background(), {RecvCase(a, [&](std::optional<int> v) { from_a = *v; }),
                                 RecvCase(b, [&](std::optional<int> v) { from_b = *v; })});
  ASSERT_TRUE(r);
  // The result is the index of the case that ran, counted from zero in list order.
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(from_b, 42);
  EXPECT_EQ(from_a, 0);
}

TEST(SelectTest, WaitsForASender) {
  Chan<int> a, b;
  int got = 0;
  std::jthread sender([&] { ASSERT_TRUE(b.Send(Background(), 9)); });
  auto r = Select(Background(), {RecvCase(a, [&](std::optional<int>) { got = -1; }),
                                 RecvCase(b, [&](std::optional<int> v) { got = *v; })});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(got, 9);
}

TEST(SelectTest, ClosedChannelCaseGetsNullopt) {
  Chan<int> a, b;
  std::jthread closer([&] { b.Close(); });
  bool closed = false;
  // A close makes a receive case ready: its handler runs with nullopt and Select succeeds. Channel
  // a stays open, so index 1 is the only right answer.
  auto r = Select(Background(), {RecvCase(a, [&](std::optional<int>) {}),
                                 RecvCase(b, [&](std::optional<int> v) { closed = !v; })});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  EXPECT_TRUE(closed);
}

TEST(SelectTest, ContextAndTimeout) {
  Chan<int> a;
  bool ran = false;
  auto handler = [&](std::optional<int>) { ran = true; };

  auto [ctx, cancel] = WithTimeout(Background(), 5ms);
  auto r = Select(ctx, {RecvCase(a, handler)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kDeadlineExceeded);

  // The limit given to SelectFor is an ordinary outcome: the Result is good and holds
  // kSelectTimeout in place of an index, whereas the ended context above gave an error.
  auto t = SelectFor(Background(), 5ms, {RecvCase(a, handler)});
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, kSelectTimeout);

  // A deadline already passed polls once.
  auto poll = SelectUntil(Background(), Clock::now() - 1s, {RecvCase(a, handler)});
  ASSERT_TRUE(poll);
  EXPECT_EQ(*poll, kSelectTimeout);
  EXPECT_FALSE(ran);

  // The channels are left clean: a later send is not swallowed by an abandoned select.
  Chan<int> b(1);
  EXPECT_EQ(*SelectFor(Background(), 1ms, {RecvCase(b, handler)}), kSelectTimeout);
  ASSERT_TRUE(b.TrySend(3));
  EXPECT_EQ(b.TryRecv(), 3);
}

TEST(SelectTest, DynamicCaseList) {
  std::vector<std::unique_ptr<Chan<int>>> chans;
  for (int i = 0; i < 5; ++i) chans.push_back(std::make_unique<Chan<int>>(1));
  ASSERT_TRUE(chans[3]->TrySend(33));
  int got = 0;
  std::vector<SelectCase> cases;
  for (auto& c : chans) cases.push_back(RecvCase(*c, [&](std::optional<int> v) { got = *v; }));
  auto r = Select(Background(), cases);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3u);
  EXPECT_EQ(got, 33);
}

// Many senders with and without time limits, selectors with and without time limits and a
// plain receiver, all on the same channels: every value whose Send succeeded is received exactly
// once, by the handler of the channel it was sent on, and no value whose Send failed shows up.
TEST(SelectTest, EveryValueExactlyOnceUnderContention) {
  constexpr int kChans = 3;
  constexpr int kSenders = 6;
  constexpr int kPerSender = 400;
  // Capacities 0, 1 and 4 cover the direct handoff, a single slot and a longer queue.
  Chan<int> chans[kChans] = {Chan<int>(0), Chan<int>(1), Chan<int>(4)};

  std::mutex mu;
  std::set<int> sent;
  std::map<int, int> received;  // value -> times
  int wrong_channel = 0;
  // A value can be received before its sender has noted it in sent, so membership is checked at
  // the end and not here.
  auto record = [&](int ch, int v) {
    std::lock_guard lock(mu);
    received[v]++;
    if (v % kChans != ch) wrong_channel++;
  };

  std::atomic<int> senders_left{kSenders};
  std::vector<std::jthread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        // s * kPerSender + i differs for every pair, so values are unique. With s = 2 and i = 5 it
        // is 805, and v = 805 * 3 + 2 = 2417, which leaves remainder 2, the channel used.
        const int v = (s * kPerSender + i) * kChans + (i % kChans);  // v % kChans is its channel
        Status st;
        if (i % 4 == 0) {
          // Some sends give up quickly, so abandoned waits race with deliveries.
          auto [ctx, cancel] = WithTimeout(Background(), std::chrono::microseconds(50));
          st = chans[v % kChans].Send(ctx, v);
        } else {
          st = chans[v % kChans].Send(Background(), v);
        }
        if (st) {
          std::lock_guard lock(mu);
          sent.insert(v);
        }
      }
      // Only the last sender to finish sees zero, so the channels are closed after every Send has
      // returned and no send can fail because of the close.
      if (--senders_left == 0) {
        for (auto& c : chans) c.Close();
      }
    });
  }

  auto selector = [&](bool short_waits) {
    bool closed[kChans] = {false, false, false};
    // A closed channel stays ready, so its case may run again while others are still open; setting
    // the flag twice does no harm.
    while (!(closed[0] && closed[1] && closed[2])) {
      auto handler = [&](int ch) {
        // ch is captured by copy because the parameter is gone once this lambda has been returned.
        return [&, ch](std::optional<int> v) {
          if (v) {
            record(ch, *v);
          } else {
            closed[ch] = true;
          }
        };
      };
      // A named initializer_list keeps its backing array alive to the end of the loop body, so
      // either call below can use it.
      std::initializer_list<SelectCase> cases = {RecvCase(chans[0], handler(0)),
                                                 RecvCase(chans[1], handler(1)),
                                                 RecvCase(chans[2], handler(2))};
      auto r = short_waits ? SelectFor(Background(), std::chrono::microseconds(30), cases)
                           : Select(Background(), cases);
      ASSERT_TRUE(r);
    }
  };
  threads.emplace_back([&] { selector(false); });
  threads.emplace_back([&] { selector(true); });
  threads.emplace_back([&] {
    // A plain receiver on one channel, with time limits of its own.
    for (;;) {
      auto [ctx, cancel] = WithTimeout(Background(), std::chrono::microseconds(40));
      auto got = chans[1].Recv(ctx);
      if (!got) continue;
      if (!*got) break;
      record(1, **got);
    }
  });
  // Destroying the jthreads joins them, so the checks below can read the shared containers without
  // the lock.
  threads.clear();

  EXPECT_EQ(wrong_channel, 0);
  EXPECT_GT(sent.size(), 0u);
  for (auto& [v, times] : received) {
    EXPECT_EQ(times, 1) << "value " << v << " received " << times << " times";
    EXPECT_TRUE(sent.contains(v)) << "value " << v << " received but its send failed";
  }
  // Every received value was looked up in sent, so equal sizes mean that the two sets are the same
  // and nothing was lost.
  EXPECT_EQ(received.size(), sent.size()) << "a sent value was lost";
}

}  // namespace
}  // namespace velnor::base
