#include "tools/server/slot_state.h"

#include <array>

namespace tav {

namespace {

using S = SlotState;
using E = SlotEvent;

constexpr S SIL = S::Silent, RST = S::Resetting, CRD = S::Card, NOC = S::NoCard, OFF = S::Off,
            HLD = S::HeldOff, LST = S::Lost;

// One row per state, one column per event, in the order of SlotEvent:
//         Keepalive Atr  CardData SimOn SimOff Reply ResetSent BoardRestart NoAtr PwrOff PwrOn
//         Silence Closed DevOn
// Notes on the less obvious cells:
// - A keepalive is proof of a powered card except during a reset (one sent
//   before the reset may still be on its way) and while the server holds the
//   slot off (the daemon's power request leaves its card flags as they were).
// - A reset powers a slot, whatever it was: off slots too.
// - The server's power-on leaves the card held in reset (the server resets
//   it next). The daemon obeys it only for a slot a power-off request
//   switched off (SlotStatus::remote_off), which the server checks.
// - Card data is no proof of power in an off slot: an answer to a command
//   the server sent before the switch may come after the power-off report.
// - Nor is an answer-to-reset, or any card data, in a slot not heard of
//   before: a server started afresh may get what the daemon sent before it
//   switched the slot off, to the server before. The daemon keeps alive a
//   card as soon as it answers, so a real answer comes after a keepalive.
// - Off is never lost (nor off by the server's request: a slot without a
//   card sends nothing then); a reply from a lost slot shows it alive but without a
//   card it keeps alive.
constexpr std::array<std::array<S, SLOT_EVENTS>, SLOT_STATES> TRANSITIONS = {{
    /* Silent    */ {CRD, SIL, SIL, RST, OFF, SIL, RST, RST, SIL, HLD, SIL, SIL, LST, SIL},
    /* Resetting */ {RST, CRD, RST, RST, OFF, RST, RST, RST, NOC, HLD, RST, RST, LST, RST},
    /* Card      */ {CRD, CRD, CRD, RST, OFF, CRD, RST, RST, CRD, HLD, CRD, LST, LST, CRD},
    /* NoCard    */ {CRD, CRD, CRD, RST, OFF, NOC, RST, RST, NOC, HLD, NOC, NOC, LST, NOC},
    /* Off       */ {CRD, CRD, OFF, RST, OFF, OFF, RST, RST, OFF, HLD, NOC, OFF, OFF, OFF},
    /* HeldOff   */ {HLD, CRD, HLD, RST, OFF, HLD, RST, RST, HLD, HLD, NOC, HLD, OFF, HLD},
    /* Lost      */ {CRD, CRD, CRD, RST, OFF, SIL, LST, RST, LST, LST, LST, LST, LST, LST},
}};

constexpr std::array<const char *, SLOT_STATES> NAMES = {"silent", "resetting", "card", "no_card",
                                                         "off",    "off",       "lost"};

static_assert(TRANSITIONS[static_cast<int>(S::Off)][static_cast<int>(E::Silence)] == S::Off,
              "off is off, never lost");
static_assert(TRANSITIONS[static_cast<int>(S::Off)][static_cast<int>(E::CardData)] == S::Off,
              "a late answer does not switch a slot on");
static_assert(TRANSITIONS[static_cast<int>(S::Silent)][static_cast<int>(E::Atr)] == S::Silent,
              "an answer-to-reset alone is no proof of a powered card");
static_assert(TRANSITIONS[static_cast<int>(S::Resetting)][static_cast<int>(E::NoAtr)] == S::NoCard,
              "a reset without an answer means no card");

}  // namespace

SlotState slot_next(SlotState s, SlotEvent e) {
  return TRANSITIONS[static_cast<size_t>(s)][static_cast<size_t>(e)];
}

const char *slot_state_name(SlotState s) { return NAMES[static_cast<size_t>(s)]; }

std::optional<bool> slot_powered(SlotState s) {
  switch (s) {
    case S::Resetting:
    case S::Card:
    case S::NoCard:
      return true;
    case S::Off:
    case S::HeldOff:
      return false;
    default:
      return std::nullopt;
  }
}

bool slot_should_talk(SlotState s) { return s == S::Card; }

bool slot_apply(SlotStatus &st, SlotEvent e, int64_t now) {
  if (e == E::DevOn) st.dev_on_seen = true;
  if (e == E::SimOn) {
    st.dev_ch_en = st.dev_on_seen;
    st.dev_on_seen = false;
  }
  if (e == E::BoardRestart) {  // a new daemon may have read another setting
    st.dev_ch_en.reset();
    st.dev_on_seen = false;
    st.remote_off = false;
  }
  if (e == E::PowerOffDone) st.remote_off = true;
  if (e == E::PowerOnDone) st.remote_off = false;
  SlotState next = slot_next(st.state, e);
  if (next == S::Resetting && (e == E::SimOn || e == E::ResetSent || e == E::BoardRestart))
    st.reset_at_ms = now;
  if (next == st.state) return false;
  st.state = next;
  st.since_ms = now;
  return true;
}

std::optional<SlotEvent> slot_due(const SlotStatus &st, int64_t last_heard, int64_t now) {
  if (st.state == S::Resetting && now - st.reset_at_ms >= NO_CARD_WINDOW_MS) return E::NoAtr;
  if (slot_should_talk(st.state) && now - last_heard > SILENCE_LOST_MS) return E::Silence;
  return std::nullopt;
}

}  // namespace tav
