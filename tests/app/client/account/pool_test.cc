/*
 * Exercises the in-memory account pool. Records are keyed by their cookie user id, and each
 * carries four flags that start clear. Nothing is handed out until SetCookiesActive or
 * SetAccessKeyActive marks an account. RandomCookies then lends cookie-verified records for
 * requests. ApplyDynSpaceAccount reserves key-verified accounts one at a time, and each stays
 * reserved until UpdateDynSpaceUsingState releases it.
 */
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/client/account/account.h"

namespace account {
namespace {

// The mid becomes both DedeUserID and the pool key. The access key defaults to "ak" so the record
// can be reserved. SESSDATA follows the name, so uname "b" gives "sess-b".
config::Account Record(std::string mid, std::string uname, std::string access_key = "ak") {
  config::Account a;
  a.Uname = std::move(uname);
  a.AccessKey = std::move(access_key);
  a.Cookies.DedeUserID = std::move(mid);
  a.Cookies.SESSDATA = "sess-" + a.Uname;
  return a;
}

TEST(Pool, LaterRecordWithTheSameUserIdWins) {
  // Two records share mid "1", so the pool keeps two entries and the later "second" replaces
  // "first". That is why the count below is 2, not 3.
  Account pool({Record("1", "first"), Record("2", "other"), Record("1", "second")});
  pool.SetCookiesActive("1", true);
  pool.SetAccessKeyActive("1", true);
  pool.SetAccessKeyActive("2", true);
  EXPECT_EQ(pool.RandomCookies().Uname, "second");
  EXPECT_EQ(pool.GetAccessKeyActiveCount(), 2);
  ASSERT_TRUE(pool.Find("1").has_value());
  EXPECT_EQ(pool.Find("1")->User->Uname, "second");
}

TEST(Pool, RecordsWithoutUserIdShareTheEmptyKey) {
  // All three records share the empty mid and collapse into one entry holding "c", the last one
  // given.
  Account pool({Record("", "a"), Record("", "b"), Record("", "c")});
  pool.SetAccessKeyActive("", true);
  EXPECT_EQ(pool.GetAccessKeyActiveCount(), 1);
  auto [user, ok] = pool.ApplyDynSpaceAccount();
  ASSERT_TRUE(ok);
  EXPECT_EQ(user->Uname, "c");
}

TEST(Pool, StartsWithEveryFlagClear) {
  Account pool({Record("1", "a"), Record("2", "b")});
  for (const std::string mid : {"1", "2"}) {
    std::optional<Detail> d = pool.Find(mid);
    ASSERT_TRUE(d.has_value());
    EXPECT_FALSE(d->CookiesActive || d->AccessKeyActive || d->DynSpaceUsing || d->RequestUsing);
  }
  // With no flag set, every hand-out gives its empty answer: 0, an empty record, or (nullptr,
  // false).
  EXPECT_EQ(pool.ExecuteOrNot(5), 0);
  EXPECT_EQ(pool.GetAccessKeyActiveCount(), 0);
  EXPECT_EQ(pool.RandomCookies(), config::Account{});
  EXPECT_EQ(pool.ApplyDynSpaceAccount(), std::make_pair(static_cast<const config::Account*>(nullptr), false));
}

TEST(Pool, EmptyPoolFindsNothing) {
  // An empty record list is accepted and behaves like a pool with every flag clear.
  Account pool({});
  EXPECT_EQ(pool.ExecuteOrNot(3), 0);
  EXPECT_EQ(pool.GetAccessKeyActiveCount(), 0);
  EXPECT_EQ(pool.RandomCookies(), config::Account{});
  EXPECT_FALSE(pool.ApplyDynSpaceAccount().second);
}

TEST(RandomCookies, HandsOutTheCookieVerifiedAccount) {
  Account pool({Record("1", "a"), Record("2", "b"), Record("3", "c")});
  pool.SetCookiesActive("2", true);
  // The cookie flag and the access-key flag are independent, so only "2" is eligible for
  // RandomCookies.
  pool.SetAccessKeyActive("1", true);  // does not make "1" a cookie account
  // Returns the 5 it was given while a cookie-verified account exists, and 0 once none does.
  EXPECT_EQ(pool.ExecuteOrNot(5), 5);
  const config::Account* pool_record = pool.Find("2")->User;
  for (int i = 0; i < 5; ++i) {
    // Only "2" is eligible, so every pick must be that same stored record.
    const config::Account& picked = pool.RandomCookies();
    EXPECT_EQ(&picked, pool_record) << "the pool's own record, not a copy";
  }
  // Handing out cookies marks RequestUsing on the chosen account alone.
  EXPECT_TRUE(pool.Find("2")->RequestUsing);
  EXPECT_FALSE(pool.Find("1")->RequestUsing);
  EXPECT_FALSE(pool.Find("3")->RequestUsing);

  // A failed check stops the hand-outs at once.
  pool.SetCookiesActive("2", false);
  EXPECT_EQ(pool.RandomCookies(), config::Account{});
  EXPECT_EQ(pool.ExecuteOrNot(5), 0);
}

TEST(ApplyDynSpaceAccount, ReservesEachAccountOnce) {
  Account pool({Record("1", "a"), Record("2", "b"), Record("3", "c")});
  pool.SetAccessKeyActive("1", true);
  pool.SetAccessKeyActive("2", true);
  auto [first, ok1] = pool.ApplyDynSpaceAccount();
  auto [second, ok2] = pool.ApplyDynSpaceAccount();
  ASSERT_TRUE(ok1 && ok2);
  EXPECT_EQ((std::set<std::string>{first->Uname, second->Uname}), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(first, pool.Find(first->Cookies.DedeUserID)->User);
  // Both key-active accounts are already reserved, and "3" was never activated, so the third
  // request fails.
  EXPECT_EQ(pool.ApplyDynSpaceAccount(), std::make_pair(static_cast<const config::Account*>(nullptr), false));
  EXPECT_EQ(pool.GetAccessKeyActiveCount(), 2) << "reserved accounts still count";

  // Releasing "second" makes it the only free account, so the next reservation returns the same
  // pointer.
  pool.UpdateDynSpaceUsingState(second->Cookies.DedeUserID);
  auto [again, ok3] = pool.ApplyDynSpaceAccount();
  ASSERT_TRUE(ok3);
  EXPECT_EQ(again, second);
}

TEST(ApplyDynSpaceAccount, AFailedCheckKeepsTheReservationUntilReleased) {
  Account pool({Record("1", "a")});
  pool.SetAccessKeyActive("1", true);
  ASSERT_TRUE(pool.ApplyDynSpaceAccount().second);
  // Clearing the key flag lowers the count at once, but the reservation holds until it is
  // released. After that, "1" cannot be reserved again.
  pool.SetAccessKeyActive("1", false);
  EXPECT_EQ(pool.GetAccessKeyActiveCount(), 0);
  EXPECT_TRUE(pool.Find("1")->DynSpaceUsing);
  pool.UpdateDynSpaceUsingState("1");
  EXPECT_FALSE(pool.Find("1")->DynSpaceUsing);
  EXPECT_FALSE(pool.ApplyDynSpaceAccount().second);
}

TEST(ApplyDynSpaceAccount, NeverReservesAnAccountWithoutAccessKey) {
  // "1" gets an empty access key. Its active flag is set and it still counts, yet it is never
  // reserved.
  Account pool({Record("1", "keyless", ""), Record("2", "b")});
  pool.SetAccessKeyActive("1", true);
  EXPECT_FALSE(pool.ApplyDynSpaceAccount().second);
  EXPECT_FALSE(pool.Find("1")->DynSpaceUsing);

  pool.SetAccessKeyActive("2", true);
  auto [user, ok] = pool.ApplyDynSpaceAccount();
  ASSERT_TRUE(ok);
  EXPECT_EQ(user->Uname, "b");
  EXPECT_FALSE(pool.ApplyDynSpaceAccount().second);
  EXPECT_FALSE(pool.Find("1")->DynSpaceUsing);
  EXPECT_EQ(pool.GetAccessKeyActiveCount(), 2);
}

TEST(ApplyDynSpaceAccount, ConcurrentCallersNeverShareAnAccount) {
  constexpr int kAccounts = 16;
  constexpr int kThreads = 4;
  std::vector<config::Account> records;
  for (int i = 0; i < kAccounts; ++i) records.push_back(Record(std::to_string(i), "u" + std::to_string(i)));
  Account pool(std::move(records));
  for (int i = 0; i < kAccounts; ++i) pool.SetAccessKeyActive(std::to_string(i), true);

  for (int round = 0; round < 20; ++round) {
    std::vector<std::vector<const config::Account*>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&pool, &mine = got[t]] {
        // Each thread tries one more time than there are accounts, so even a single thread could
        // drain the pool and see the failure.
        for (int i = 0; i <= kAccounts; ++i) {
          auto [user, ok] = pool.ApplyDynSpaceAccount();
          if (!ok) break;
          mine.push_back(user);
        }
      });
    }
    for (std::thread& th : threads) th.join();
    std::set<const config::Account*> all;
    size_t total = 0;
    for (const auto& mine : got) {
      all.insert(mine.begin(), mine.end());
      total += mine.size();
    }
    // Together the threads must reserve all 16 accounts, and none twice.
    EXPECT_EQ(total, static_cast<size_t>(kAccounts)) << "round " << round;
    EXPECT_EQ(all.size(), total) << "an account was reserved twice in round " << round;
    // Releasing every account restores a full pool for the next of the 20 rounds.
    for (const config::Account* user : all) pool.UpdateDynSpaceUsingState(user->Cookies.DedeUserID);
  }
}

}  // namespace
}  // namespace account
