// A channel: one SIM slot's network side and its slot state. The records
// shared by all channel code, the channel table, and the operations of the
// channel's modules:
//   cli.cc        records, table, local-port rule, release of Rsmsg and Msg
//   cli_link.cc   creation, server resolution, TCP (re)connection
//   cli_recv.cc   receiving, splitting and dispatching server messages
//   cli_send.cc   uplink senders, send step, repeats, port change
//   cli_reset.cc  the slot's reset sequence, power line, status keys
//   cli_power.cc  card detection, power-on and power-off sequences
//   cli_pins.cc   the channel's GPIO lines
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "runtime/log_limit.h"
#include "runtime/timer.h"
#include "runtime/utils.h"

struct Uart;

// Where the device writer's PPS rewrite stands in a request FF 10 xx yy:
// nothing of one seen, FF seen, FF 10 seen, PPS1 rewritten (PCK next).
enum class PpsState : int32_t { None = 0, Ff = 1, Ff10 = 2, Pps1 = 3 };

constexpr int CLI_MAX = 128;        // channel indexes 1..128
constexpr int CLI_BUF_SIZE = 512;   // sim_buf
constexpr int NET_BATCH_MAX = 480;  // net_buf
constexpr int CLI_TCP_READ = 1024;  // bytes taken by one TCP read
constexpr int CLI_RX_CARRY = 40;    // longest message start kept between reads
// How long the start of a message held at the end of a read waits for the
// rest of the stream. Bytes that could begin a header after open card data
// then go to the card as its last bytes; a complete message shorter than
// its kind (a net check of only a header, card data shorter than a header)
// is handled as it is. The rest of a header the server wrote in pieces
// comes later than back to back segments when a segment was lost: the
// sender retransmits it after its retransmission timeout, at least 200 ms
// on Linux (a little more with the round trip and a delayed ACK on the
// way). 300 ms joins such a header and still delays a card's last bytes by
// less than the 500 ms the device writer gives a card to acknowledge a
// command.
constexpr int CLI_RX_FLUSH_MS = 300;
// Lines a minute of each kind the server can cause at any rate (its resets,
// messages back to back in one TCP read) before a summary takes their place.
constexpr int CLI_LOG_BURST = 10;
// Downlink sequence numbers a channel remembers at most: 2 s at 10,000
// messages a second. Beyond that the oldest is forgotten first.
constexpr int CLI_DUP_MAX = 20000;

struct Cli {
  int32_t index;       // 1..128: slot, device node, status keys, GPIO position
  int32_t fd;          // UDP socket or TCP connection; -1 while TCP has none
  int32_t local_port;  // 30000 + index, moving by 200
  int32_t net_type;    // 1 TCP, anything else UDP; fixed at creation
  uint32_t seq;        // next uplink MSG_SIM_DATA sequence number
  int32_t id;          // channel id = index + 1000 * configured id
  uint8_t sim_buf[CLI_BUF_SIZE];
  char *key;     // owned copy; never logged
  char *server;  // owned copy: host[:port]
  Uart *uart;    // not owned
  struct sockaddr_in server_addr;
  socklen_t server_addr_len;
  Timer *keepalive_timer;  // 30000 "keepAlive"
  Timer *port_timer;       // 122000 "cli_change_local_port"
  Timer *reconnect_timer;  // 10000 "cli_reconnect"
  PooledList *msg_list;    // Msg: downlink seqs of the last 2000 ms
  PooledList *rsmsg_list;  // Rsmsg: datagrams waiting for their repeat
  ByteRing sim_ring;       // bytes for the card, over sim_buf
  PpsState pps_state;      // PPS rewrite state of the device writer
  Timer *net_write_timer;  // 100 "net_write"
  uint8_t net_buf[NET_BATCH_MAX];
  int32_t net_len;
  Timer *simrst_high_timer;      // 50 "simrst_high"
  Timer *unmute_simrst_timer;    // 500 "unmute_simrst"
  Timer *sim_power_on_timer;     // 200 "sim_power_on"
  Timer *no_sim_detected_timer;  // 2000 "no_sim_detected"
  uint8_t resetting;
  uint8_t fail_count;  // UDP send failures left before a port change
  uint8_t held_off;    // held powered off by the front panel or the server
  uint32_t rst_pin;
  uint32_t pwd_pin;
  uint32_t led_pin;
  int32_t sim_insert;  // a card has answered since the last reset
  int32_t sim_pw;      // the slot was last switched on
  uint8_t remote_off;  // low byte of the last MSG_POWER_CTRL value

  // Beyond the board's record:
  // 1 from the card's answer-to-reset until the first command header written
  // to it; PPS requests are rewritten only inside this window. The reset
  // sequence closes it.
  uint8_t pps_window;

  // TCP inbound stream: the start of a message cut off by the end of a read
  // (a header, or a message of fixed size), joined to the next read.
  uint8_t rx_carry[CLI_RX_CARRY];
  int32_t rx_carry_len;
  // Bytes seen of a MSG_SIM_DATA that ran to the end of the last read (its
  // end is not known; the next read may go on with its body); 0: none.
  int32_t rx_open;
  uint8_t rx_open_copy;  // that message was a copy: its rest is dropped too
  // A non-blocking connect under way on connect_fd (fd stays -1 meanwhile,
  // so the senders send nothing).
  uint8_t connecting;
  int32_t connect_fd;
  Timer *connect_timer;  // 10000 "cli_connect_timeout", limit of one attempt
  // Bytes held in rx_carry wait this long for more of the stream
  // (CLI_RX_FLUSH_MS "cli_rx_flush").
  Timer *rx_flush_timer;
  // Lines the server can cause at any rate: its resets, and messages that
  // came back to back in one TCP read. A few a minute, then a summary.
  LogLimit reset_log;
  LogLimit cut_log;
};

struct Uart {
  int fd;
  int index;
  Cli *cli;                 // nullptr when the channel could not be created
  Timer *pps_timer;         // 500 "pps_no_response"
  Timer *write_data_timer;  // 500 "write_data"
  Timer *write_timer;       // 50 "handle_uart_write"
  int pps_retries;
  uint8_t wait_ack;  // a command header was written, its data is held
  uint8_t last_ins;  // INS of the last A0 chunk written; 0xFF otherwise
  int held_len;      // bytes of the held command's data (its P3; 0 is 256)
};

// The per-message records come from pools of their own (rsmsg_new,
// msg_new) and hold their timer: one record per message, no allocation per
// arming.
struct Rsmsg {
  Cli *cli;
  uint8_t *data;  // the datagram exactly as sent
  int32_t size;
  Timer *timer;  // 20 "resend_msg": own_timer
  int32_t count;
  Timer own_timer;
};

struct Msg {
  uint32_t seq;
  Timer *timer;  // 2000 "msg_destory": own_timer
  Cli *cli;
  Timer own_timer;
  Msg *dup_next;    // the next record in its bucket of the duplicate index
  uint8_t indexed;  // in the duplicate index (and in its channel's msg_list)
};

// The channel talks to its server over TCP (net_type 1), else over UDP.
constexpr int NET_TYPE_TCP = 1;
inline bool cli_is_tcp(const Cli *cli) { return cli->net_type == NET_TYPE_TCP; }

// The server's reboot request runs the function given here: the
// application's reboot, set at start-up (nothing while unset).
void cli_reboot_hook_set(void (*reboot)());

// Process-wide settings, set once at start-up (trace_level by the FIFO).
extern char *rc4_key;        // nullptr: no encipherment
extern uint8_t dev_ch_en;    // device-channel mode
extern int32_t trace_level;  // SIMDATA traces and device dumps
extern Cli *cli_table[CLI_MAX + 1];

// ---- cli.cc: records and table ------------------------------------------
void cli_table_init();
int cli_table_add(int index, Cli *cli);
Cli *cli_table_find(int index);
// The number of ports a channel's local port cycles through.
constexpr int CLI_PORT_CYCLE = (60000 - 30000) / 200;
// The channel's next local port: +200, back to 30000 + index above 60000.
int cli_next_local_port(const Cli *cli);
// Zero-filled records from the pools, or nullptr when memory is exhausted.
Rsmsg *rsmsg_new();
Msg *msg_new();
// Release a record with its timer and data, out of its channel's list. A
// record whose timer is not its own has that timer freed.
void rsmsg_free(Rsmsg *rsmsg);
void msg_free(Msg *msg);
// What creation makes of a zeroed record before it touches the network or
// the slot: net_type, the two lists, index, the link with the uart, the
// ring, every timer (with its handler, period and name), the id and the
// copies of key and server. false when an allocation failed; the caller
// then releases the parts with cli_record_release.
bool cli_record_init(Cli *cli, Uart *uart, int index, const char *server, unsigned configured_id,
                     const char *key, int net_type);
// Releases what cli_record_init made (not the socket, not the record).
void cli_record_release(Cli *cli);

// ---- cli_link.cc: creation and connection --------------------------------
Cli *cli_create(Uart *uart, int index, const char *server, unsigned configured_id, const char *key,
                int net_type);
void fixed_server(Cli *cli, const char *server, int net_type);
// The host's address text in out (46 bytes); true when found.
bool server_lookup(const char *host, char *out);
int local_hosts(const char *host, char *out);
// 0 when connected or when the attempt is under way; -1 when it failed at
// once (reconnect_timer is then armed).
int cli_reconnect(Cli *cli);
void cli_seq_init(Cli *cli);
// WatchHandler of a connect under way (writable: done or failed).
void cli_connect_callback(void *cli, int events, int fd);
// Handler of connect_timer: the attempt took too long.
void cli_connect_timeout(Cli *cli);

// ---- cli_recv.cc: inbound handling ---------------------------------------
void cli_callback(void *cli, int events, int fd);
void cli_tcp_callback(void *cli, int events, int fd);
void cli_dispatch(Cli *cli, const uint8_t *msg, int len);
Msg *msg_create(Cli *cli, uint32_t seq);
int msg_check_dup(Cli *cli, Msg *msg);
// Takes a record out of the duplicate index (nothing when it is not in it).
void msg_unindex(Msg *msg);
void cli_queue_sim_data(Cli *cli, const uint8_t *bytes, int n);
// Handler of rx_flush_timer: no more of the stream came, so the bytes held
// after open card data were its last bytes and go to the card; a held
// message start long enough to be a message is handled as it is.
void cli_rx_flush(Cli *cli);
// Forgets the TCP stream's state (held bytes, open card data) and stops
// rx_flush_timer: the connection they came on is gone.
void cli_rx_drop(Cli *cli);
// A reset of the slot: what is left of open card data, the bytes held
// after it included, is no longer for the card. Held bytes still count for
// the stream's framing.
void cli_rx_mute(Cli *cli);

// ---- cli_send.cc: uplink messages ----------------------------------------
void keepAlive(Cli *cli);
void send_uart_msg(Cli *cli, const uint8_t *bytes, int n);
void sim_state_report(Cli *cli, int type);
void network_checking(Cli *cli, uint32_t seq, const uint8_t *check);
// How cli_send_frame sends over UDP: SyserrLine logs a failure as a
// SYSERROR line (instead of fail_line); Repeat sends the datagram again
// 20 ms later.
enum class SendFlags : unsigned { None = 0, SyserrLine = 1, Repeat = 2 };
constexpr bool has(SendFlags flags, SendFlags flag) {
  return (static_cast<unsigned>(flags) & static_cast<unsigned>(flag)) != 0;
}
// fail_line: the UDP failure line's format (with %d for index), or nullptr
// for none. -1 when the channel is left without a usable socket (no TCP
// connection, the link dropped, or the UDP failures moved the port and the
// message gets no repeat); else 0.
int cli_send_frame(Cli *cli, const uint8_t *frame, int len, const char *fail_line, SendFlags flags);
void cli_change_local_port(Cli *cli);
void cli_link_lost(Cli *cli);
Rsmsg *rsmsg_create(Cli *cli, const uint8_t *bytes, int size, int count);
void resend_msg(Rsmsg *rsmsg);
void cli_net_write(Cli *cli);
void cli_trace_simdata(Cli *cli, const uint8_t *bytes, int n, uint32_t seq, const char *tag);

// ---- cli_reset.cc: the slot's reset sequence -----------------------------
void handle_simrst(Cli *cli);
void sim_power_on(Cli *cli);
void simrst_high(Cli *cli);
void unmute_simrst(Cli *cli);
void no_sim_detected(Cli *cli);
void cli_flush(Cli *cli);
// Stops the steps of a reset under way (power-on, release, no-card timeout)
// and closes its window: the slot is being switched off.
void cli_reset_cancel(Cli *cli);
// The power, reset and LED lines are posted (post_gpio): the loop does not
// wait for the controller's answers. 0 once sent, or -1.
int sim_power_set(Cli *cli, int level, int record);
void slot_online_set(int index, const char *text);

// ---- cli_pins.cc: the channel's GPIO lines --------------------------------
// Sets the channel's pwd_pin, rst_pin and led_pin from the slot's pin map
// (gpio_slot_pins); a line without a key keeps its id.
void gpio_pin_init(Cli *cli);
int sim_reset_set(Cli *cli, int level);
int sim_led_set(Cli *cli, int level);

// ---- cli_power.cc: card detection and power sequences ---------------------
void sim_detected(Cli *cli);
void cli_power_on(Cli *cli);
void cli_power_off(Cli *cli);
