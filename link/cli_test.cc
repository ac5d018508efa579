// Channel records: the local-port rule, the channel table and the release
// of remembered sequence numbers and pending repeats.
#include <set>

#include "link/cli_fixture.h"

namespace {

using clitest::CliTest;

TEST(CliLocalPort, ChannelOneCyclesThroughItsPorts) {
  Cli cli = {};
  cli.index = 1;
  cli.local_port = 30001;
  for (int i = 0; i < 149; i++) cli.local_port = cli_next_local_port(&cli);
  EXPECT_EQ(cli.local_port, 59801);
  EXPECT_EQ(cli_next_local_port(&cli), 30001);
}

TEST(CliLocalPort, NoTwoChannelsEverShareAPort) {
  std::set<int> seen;
  for (int index = 1; index <= CLI_MAX; index++) {
    Cli cli = {};
    cli.index = index;
    cli.local_port = 30000 + index;
    for (int k = 0; k < 150; k++) {
      ASSERT_TRUE(seen.insert(cli.local_port).second)
          << "index " << index << " port " << cli.local_port;
      ASSERT_LE(cli.local_port, 60000);
      cli.local_port = cli_next_local_port(&cli);
    }
    EXPECT_EQ(cli.local_port, 30000 + index) << "index " << index;
  }
}

TEST(CliTable, AddAndFind) {
  cli_table_init();
  Cli a = {}, b = {}, stray = {};
  a.index = 5;
  b.index = 5;
  stray.index = 8;

  EXPECT_EQ(cli_table_add(0, &a), -1);
  EXPECT_EQ(cli_table_add(129, &a), -1);
  EXPECT_EQ(cli_table_add(5, &a), 5);
  EXPECT_EQ(cli_table_add(5, &a), 5);   // the same channel again
  EXPECT_EQ(cli_table_add(5, &b), -1);  // another one: the entry keeps its own
  EXPECT_EQ(cli_table_find(5), &a);

  EXPECT_EQ(cli_table_find(0), nullptr);
  EXPECT_EQ(cli_table_find(129), nullptr);
  EXPECT_EQ(cli_table_find(-1), nullptr);
  EXPECT_EQ(cli_table_find(6), nullptr);  // a slot without a channel

  // An entry whose channel names another index is not found.
  EXPECT_EQ(cli_table_add(7, &stray), 7);
  EXPECT_EQ(cli_table_find(7), nullptr);

  cli_table_init();
  EXPECT_EQ(cli_table_find(5), nullptr);
}

class CliRecords : public CliTest {};

Msg *remembered(Cli *cli, uint32_t seq) {
  Msg *msg = static_cast<Msg *>(calloc(1, sizeof(Msg)));
  msg->seq = seq;
  msg->cli = cli;
  msg->timer = timer_new(
      2000, msg, [](void *m) { msg_free(static_cast<Msg *>(m)); }, "msg_destory");
  timer_start(msg->timer, -1);
  return msg;
}

TEST_F(CliRecords, MsgFreeOfARecordOutsideTheListLeavesTheListAlone) {
  clitest::Channel ch(2);
  Msg *kept = remembered(ch.cli, 1);
  ASSERT_EQ(list_append(ch.cli->msg_list, kept), 0);
  Msg *outside = remembered(ch.cli, 2);

  msg_free(outside);  // released (the sanitizers see to that) and its timer gone
  EXPECT_EQ(ch.cli->msg_list->count, 1);
  EXPECT_EQ(list_data(list_head(ch.cli->msg_list)), kept);

  // The one in the list goes when its 2 s are up, and only then.
  fake_time_passes(1999);
  EXPECT_EQ(ch.cli->msg_list->count, 1);
  fake_time_passes(1);
  EXPECT_EQ(ch.cli->msg_list->count, 0);
  EXPECT_EQ(timer_run_due(), -1);  // nothing left armed
}

TEST_F(CliRecords, RsmsgFreeRemovesOnlyItsOwnRecord) {
  clitest::Channel ch(2);
  uint8_t bytes[4] = {1, 2, 3, 4};
  Rsmsg *first = rsmsg_create(ch.cli, bytes, 4, 1);
  Rsmsg *second = rsmsg_create(ch.cli, bytes, 4, 1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(ch.cli->rsmsg_list->count, 2);

  rsmsg_free(first);
  EXPECT_EQ(ch.cli->rsmsg_list->count, 1);
  EXPECT_EQ(list_data(list_head(ch.cli->rsmsg_list)), second);
  EXPECT_TRUE(timer_armed(second->timer));
  rsmsg_free(second);
  EXPECT_EQ(ch.cli->rsmsg_list->count, 0);
  EXPECT_EQ(timer_run_due(), -1);
}

}  // namespace
