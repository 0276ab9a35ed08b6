// What every store must do, as test bodies shared by the SQLite store's
// tests and the PostgreSQL store's (each hands in a fresh, empty store).
#pragma once

#include "service/accounts.h"
#include "service/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

namespace vantor::service::testing {

inline StoredRace test_race(const std::string& id, const std::string& owner) {
  StoredRace r;
  r.id = id;
  r.owner = owner;
  r.status = kQueued;
  r.received_at = "2027-01-03T07:00:00.000Z";
  r.package_bytes = 123;
  r.package_sha256 = std::string(64, 'a');
  return r;
}

// Accounts: normalised, unique, replaced only when asked, disabled, the
// first one created only while there is none; sessions end with a new
// password or a disabling.
inline void check_accounts_and_sessions(Store& store) {
  AccountStore accounts(store);
  EXPECT_EQ(store.account_count(), 0);
  EXPECT_TRUE(accounts.add_first_user(" First@Example.com", "first password", kMinimumHashIterations));
  EXPECT_FALSE(accounts.add_first_user("second@example.com", "second password", kMinimumHashIterations));
  EXPECT_FALSE(accounts.contains("second@example.com"));
  EXPECT_TRUE(accounts.check("first@example.com", "first password"));
  EXPECT_FALSE(accounts.check("first@example.com", "First password"));
  EXPECT_FALSE(accounts.check("nobody@example.com", "first password"));

  EXPECT_THROW(accounts.add_user("FIRST@example.com", "other password", false, kMinimumHashIterations),
               common::ValidationError);
  accounts.add_user("rider@example.com", "rider password", false, kMinimumHashIterations);
  EXPECT_EQ(store.account_count(), 2);

  store.insert_session(std::string(64, '1'), "rider@example.com", 4102444800);  // 2100
  store.insert_session(std::string(64, '2'), "rider@example.com", 1000);        // long past
  EXPECT_EQ(store.session_account(std::string(64, '1'), 1767225600), "rider@example.com");
  EXPECT_EQ(store.session_account(std::string(64, '2'), 1767225600), std::nullopt);
  EXPECT_EQ(store.session_account(std::string(64, '3'), 1767225600), std::nullopt);

  accounts.reset_password("rider@example.com", "new password", kMinimumHashIterations);
  EXPECT_FALSE(accounts.check("rider@example.com", "rider password"));
  EXPECT_TRUE(accounts.check("rider@example.com", "new password"));
  EXPECT_EQ(store.session_account(std::string(64, '1'), 1767225600), std::nullopt);
  EXPECT_THROW(accounts.reset_password("nobody@example.com", "new password", kMinimumHashIterations),
               common::ValidationError);

  store.insert_session(std::string(64, '4'), "rider@example.com", 4102444800);
  accounts.set_disabled("rider@example.com", true);
  EXPECT_EQ(accounts.check_sign_in("rider@example.com", "new password"), CheckResult::kDisabled);
  EXPECT_FALSE(accounts.check("rider@example.com", "new password"));
  EXPECT_EQ(store.session_account(std::string(64, '4'), 1767225600), std::nullopt);
  accounts.set_disabled("rider@example.com", false);
  EXPECT_TRUE(accounts.check("rider@example.com", "new password"));
  EXPECT_THROW(accounts.set_disabled("nobody@example.com", true), common::ValidationError);

  store.insert_session(std::string(64, '5'), "rider@example.com", 4102444800);
  EXPECT_TRUE(store.delete_session(std::string(64, '5')));
  EXPECT_FALSE(store.delete_session(std::string(64, '5')));

  const auto listing = store.accounts();
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0].account.email, "first@example.com");
  EXPECT_EQ(listing[1].account.email, "rider@example.com");
  EXPECT_EQ(listing[1].account.hash_hex.size(), 64u);
}

// Jobs: taken oldest first, each by one worker; a lease that runs out
// lets another worker take it; a result from an attempt that lost its
// job is not recorded; a job cut off too often is failed.
inline void check_jobs(Store& store) {
  AccountStore(store).add_user("rider@example.com", "rider password", false, kMinimumHashIterations);
  store.insert_race(test_race("race_aaaaaaaaaaaaaaaa", "rider@example.com"));
  store.insert_race(test_race("race_bbbbbbbbbbbbbbbb", "rider@example.com"));
  store.insert_race(test_race("race_cccccccccccccccc", "other@example.com"));
  EXPECT_EQ(store.races("rider@example.com").size(), 2u);
  EXPECT_EQ(store.races().size(), 3u);
  EXPECT_EQ(store.accounts()[0].races, 2);

  auto a = store.claim_job("w1", 60);
  auto b = store.claim_job("w2", 60);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->race_id, "race_aaaaaaaaaaaaaaaa");
  EXPECT_EQ(b->race_id, "race_bbbbbbbbbbbbbbbb");
  EXPECT_EQ(a->attempt, 1);
  EXPECT_EQ(store.race(a->race_id)->status, kProcessing);
  EXPECT_EQ(store.race(a->race_id)->worker, "w1");
  EXPECT_TRUE(store.renew_lease(*a, 60));
  EXPECT_TRUE(store.finish_job(*a, ""));
  EXPECT_EQ(store.race(a->race_id)->status, kComplete);
  EXPECT_FALSE(store.finish_job(*a, "twice"));
  EXPECT_EQ(store.race(a->race_id)->status, kComplete);
  EXPECT_TRUE(store.finish_job(*b, "Package is not a checksummed zstd frame"));
  EXPECT_EQ(store.race(b->race_id)->status, kFailed);
  EXPECT_EQ(store.race(b->race_id)->error, "Package is not a checksummed zstd frame");

  // A worker that stops renewing (it died) loses the job when its lease
  // runs out; its late result is dropped.
  auto c = store.claim_job("w1", 3);
  ASSERT_TRUE(c);
  EXPECT_EQ(store.claim_job("w2", 60), std::nullopt);
  std::optional<ClaimedJob> again;
  for (int i = 0; i < 100 && !again; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    again = store.claim_job("w2", 60);
  }
  ASSERT_TRUE(again);
  EXPECT_EQ(again->race_id, c->race_id);
  EXPECT_EQ(again->attempt, 2);
  EXPECT_FALSE(store.renew_lease(*c, 60));
  EXPECT_FALSE(store.finish_job(*c, ""));
  EXPECT_EQ(store.race(c->race_id)->status, kProcessing);

  // A stop that cut the attempt off does not count it.
  store.requeue_unfinished();
  EXPECT_EQ(store.race(c->race_id)->status, kQueued);
  EXPECT_EQ(store.race(c->race_id)->attempts, 1);

  // Taken and lost kMaxAnalysisAttempts times: failed, not taken again.
  for (std::int64_t n = 2; n <= kMaxAnalysisAttempts; ++n) {
    auto lost = store.claim_job("w3", 1);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->attempt, n);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the lease
  }
  EXPECT_EQ(store.claim_job("w4", 60), std::nullopt);
  EXPECT_EQ(store.race(c->race_id)->status, kFailed);
  EXPECT_NE(store.race(c->race_id)->error.find("cut off"), std::string::npos);
}

}  // namespace vantor::service::testing
