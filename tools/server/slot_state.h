// One slot's state as the server knows it, derived from what the slot does:
// every report the daemon sends (keepalives, power reports, answers-to-reset,
// card data, state replies) and the server's own requests with their
// outcomes. One table of transitions; the API, the event stream, the page
// and the PC/SC bridge all read the state it gives.
#pragma once

#include <cstdint>
#include <optional>

namespace tav {

enum class SlotState : uint8_t {
  Silent,     // answers (or its board has spoken) but has said nothing of power or card
  Resetting,  // a reset under way: its answer-to-reset is awaited
  Card,       // powered, a card answered: keepalives or a fresh answer-to-reset
  NoCard,     // powered, but no answer-to-reset came within the daemon's no-card window
  Off,        // switched off on the board (keypad, control pipe): it reports MSG_SIM_OFF
  HeldOff,    // switched off by the server's power request, which the daemon obeyed
  Lost,       // should talk (a powered card keeps alive) and is silent, or its link closed
};
constexpr int SLOT_STATES = 7;

enum class SlotEvent : uint8_t {
  Keepalive,     // the daemon keeps alive only a detected card in a powered slot
  Atr,           // a fresh answer-to-reset
  CardData,      // card bytes that are no answer-to-reset
  SimOn,         // the power-on sequence: a reset follows
  SimOff,        // the power-off sequence
  StateReply,    // it answered a state query
  ResetSent,     // the server asked for a reset
  BoardRestart,  // its daemon started again (another slot answered a reset nobody asked for)
  NoAtr,         // the no-card window passed without an answer-to-reset
  PowerOffDone,  // the server's power-off, obeyed
  PowerOnDone,   // the server's power-on, obeyed
  Silence,       // nothing heard for longer than a slot that should talk may be quiet
  LinkClosed,    // its TCP connection closed
  DevOn,         // MSG_DEV_ON: the daemon obeys power requests (TAV_DEV_CH_EN set)
};
constexpr int SLOT_EVENTS = 14;

// The daemon gives a card 2 s after the start of a reset to answer; the
// server adds the way there and back.
constexpr int64_t NO_CARD_WINDOW_MS = 2500;
// A slot that should talk sends a keepalive every 30 s: two missed ones and
// a little more make it lost.
constexpr int64_t SILENCE_LOST_MS = 65000;

// The state an event leads to (the same state when the event changes nothing).
SlotState slot_next(SlotState s, SlotEvent e);

// The state's name in the API: "silent", "resetting", "card", "no_card",
// "off", "lost" ("off" for both ways of being off).
const char *slot_state_name(SlotState s);
// Powered (true), unpowered (false), or not known.
std::optional<bool> slot_powered(SlotState s);
// Whether the slot sends keepalives, so that its silence means it is lost.
bool slot_should_talk(SlotState s);

// One slot's record: its state and what the transitions need to remember.
struct SlotStatus {
  SlotState state = SlotState::Silent;
  int64_t since_ms = 0;     // when it entered the state
  int64_t reset_at_ms = 0;  // when the reset under way began
  // The daemon obeys power requests only with TAV_DEV_CH_EN set, which it
  // shows by reporting MSG_DEV_ON before MSG_SIM_ON: known from the last
  // power-on report of its board, not known before one.
  std::optional<bool> dev_ch_en;
  bool dev_on_seen = false;  // a MSG_DEV_ON since the last MSG_SIM_ON
  // The daemon switches on by request only a slot a request switched off
  // (and not on again since), whatever was done on the board meanwhile.
  bool remote_off = false;
};

// Applies an event at time now; true when the state changed.
bool slot_apply(SlotStatus &st, SlotEvent e, int64_t now_ms);
// The events time brings (the no-card window, silence) given when the slot
// was last heard from; the one that applies, if any.
std::optional<SlotEvent> slot_due(const SlotStatus &st, int64_t last_heard_ms, int64_t now_ms);

}  // namespace tav
