// Test fixtures: a temporary vault whose index this process has claimed for the test (ClaimedVault),
// and one whose index it also holds open for writing, as an indexing command owns one (OwnedVault),
// with helpers that read and write the index through that store. Header-only, so only the test
// binaries that include it link the index module.
//
//   class PassTest : public qelt::testsupport::OwnedVault {};
//   TEST_F(PassTest, X) { v_.Write("a.md", "..."); ...; EXPECT_EQ(Rows("SELECT id FROM notes"), ...); }
//
// A test that needs another kind of claim overrides Claim. The store is closed and the claim
// released when the test ends.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "index/owner_lock.h"
#include "index/schema.h"
#include "index/store.h"
#include "support/files.h"
#include "support/temp_vault.h"

namespace qelt::testsupport {

class ClaimedVault : public ::testing::Test {
 protected:
  // The claim the test holds: a one-shot claim as "qelt index".
  virtual Result<std::shared_ptr<index::OwnerLock>> Claim() {
    return index::AcquireOneShotOwnerLock(v_.qelt(), "qelt index");
  }

  void SetUp() override {
    auto lock = Claim();
    ASSERT_TRUE(lock) << lock.error().Message();
    lock_ = *lock;
  }
  void TearDown() override {
    if (lock_) (void)lock_->Release();
  }

  TempVault v_;
  std::shared_ptr<index::OwnerLock> lock_;
};

class OwnedVault : public ClaimedVault {
 protected:
  void SetUp() override {
    ClaimedVault::SetUp();
    if (HasFatalFailure()) return;
    auto s = index::OpenOwned(v_.root(), lock_);
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
    ClaimedVault::TearDown();
  }

  index::Store& S() { return *store_; }

  // Marks the index as one that completed a full write, as the tests that fill the tables by hand
  // and then read them through a read-only open need.
  void MarkComplete() {
    auto st = store_->Write([](index::sql::Tx& tx) { return index::markIndexComplete(tx.Conn()); });
    ASSERT_TRUE(st) << st.error().Message();
  }

  // Rows of a query read through the store, columns joined with "|".
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> out;
    auto st = store_->ReadContext(Context::Background(), [&](index::sql::DB& db) -> Status {
      QELT_ASSIGN_OR_RETURN(auto q, db.Query(sql));
      for (;;) {
        QELT_ASSIGN_OR_RETURN(bool row, q.Step());
        if (!row) return Ok();
        std::string line;
        for (int c = 0; c < q.ColumnCount(); c++) line += (c ? "|" : "") + q.Text(c);
        out.push_back(line);
      }
    });
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  }
  // The one integer a query returns, or -1.
  int64_t StoredInt(const std::string& sql) {
    int64_t v = -1;
    auto st = S().ReadContext(Context::Background(), [&](index::sql::DB& db) -> Status {
      auto r = db.QueryInt64(sql);
      v = r ? *r : -1;
      return Ok();
    });
    EXPECT_TRUE(st);
    return v;
  }
  // Runs a script of statements through the store's writer.
  void Exec(const std::string& sql) {
    auto st = store_->Write([&](index::sql::Tx& tx) { return tx.ExecScript(sql); });
    ASSERT_TRUE(st) << st.error().Message();
  }

  // An op file in the vault's queue, as a read-only process leaves one for the owner.
  std::string OpPath(const std::string& name) const { return v_.qelt() + "/ops/" + name; }
  void WriteOp(const std::string& name, const std::string& text) {
    mkdir((v_.qelt() + "/ops").c_str(), 0700);
    WriteAll(OpPath(name), text);
  }

  std::unique_ptr<index::Store> store_;
};

}  // namespace qelt::testsupport
