#include "sqlite/sqlite.h"

#include <gtest/gtest.h>

#include <string_view>

namespace pellix::sqlite {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.Open(":memory:").ok());
    ASSERT_TRUE(db_.Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB NOT NULL)").ok());
  }
  int64_t Count() {
    Stmt q(db_, "SELECT count(*) FROM t");
    return q.Step() ? q.Int(0) : -1;
  }
  Db db_;
};

// Empty bytes are an empty blob, not NULL: a store's empty value must fit a
// NOT NULL column, whether copied or not, and read back empty.
TEST_F(SqliteTest, EmptyBytesAreNotNull) {
  Stmt put;
  ASSERT_TRUE(put.Prepare(db_.raw(), "INSERT INTO t(k, v) VALUES(?1, ?2)").ok());
  put.Bind(1, 1).BindBlob(2, std::string_view());
  EXPECT_TRUE(put.RunAndReset("put").ok());
  put.Bind(1, 2).BindBlobStatic(2, std::string_view());
  EXPECT_TRUE(put.RunAndReset("put").ok());
  Stmt get(db_, "SELECT v FROM t ORDER BY k");
  for (int row = 0; row < 2; row++) {
    ASSERT_TRUE(get.Step());
    EXPECT_FALSE(get.IsNull(0));
    EXPECT_EQ(get.Blob(0), "");
  }
  EXPECT_FALSE(get.Step());
  EXPECT_TRUE(get.err().ok());
}

// A failure names what failed and carries SQLite's code.
TEST_F(SqliteTest, FailuresCarryTheCode) {
  Stmt put;
  ASSERT_TRUE(put.Prepare(db_.raw(), "INSERT INTO t(k, v) VALUES(?1, ?2)").ok());
  put.Bind(1, 1);  // v left NULL
  Error err = put.RunAndReset("write row");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text().rfind("write row: NOT NULL constraint failed", 0), 0u) << err.Text();
  ASSERT_NE(As<ResultCode>(err), nullptr);
  EXPECT_EQ(As<ResultCode>(err)->rc & 0xff, 19);  // SQLITE_CONSTRAINT

  Error bad = Stmt().Prepare(db_.raw(), "SELECT x FROM nowhere");
  EXPECT_EQ(bad.Text().rfind("prepare SELECT x FROM nowhere: no such table", 0), 0u)
      << bad.Text();
  Stmt q(db_, "SELECT x FROM nowhere");
  EXPECT_FALSE(q.Step());
  EXPECT_EQ(q.err().Text().rfind("prepare: no such table", 0), 0u) << q.err().Text();
}

// A transaction inside another is undone alone; the outer one keeps its
// own writes.
TEST_F(SqliteTest, NestedTransactionRollsBackAlone) {
  {
    Tx outer(db_);
    ASSERT_TRUE(Stmt(db_, "INSERT INTO t(k, v) VALUES(1, x'01')").Run().ok());
    {
      Tx inner(db_);
      ASSERT_TRUE(Stmt(db_, "INSERT INTO t(k, v) VALUES(2, x'02')").Run().ok());
    }
    EXPECT_EQ(Count(), 1);
    ASSERT_TRUE(outer.Commit().ok());
  }
  EXPECT_EQ(Count(), 1);
  {
    Tx dropped(db_);
    ASSERT_TRUE(Stmt(db_, "DELETE FROM t").Run().ok());
  }
  EXPECT_EQ(Count(), 1);
}

}  // namespace
}  // namespace pellix::sqlite
